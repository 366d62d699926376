#!/usr/bin/env bash
# Cost that must grow with the right thing: files named one by one against one pattern and
# against tar given the same list, 150 000 small files packed and unpacked against tar, and
# the tool's start against `tar --version`, also inside a folder of 150 000 files.
#   bash bench/files_bench.sh [qtool] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
qtool="$(realpath "${1:-build/default/tool/qtool}")"
runs="${2:-5}"
starter="$(realpath "$(dirname "$qtool")/../bench/startup_bench")"
work="$(mktemp -d /tmp/qtool_files_XXXXXX)"
trap 'rm -rf "$work"' EXIT

# n files of 1 to max bytes named prefix_NNNNNN.dat, cut from one block of random bytes,
# written back to the disk before anything is timed: a folder whose files are still being
# written back makes every later command slower by an amount that depends on the moment.
make_files() {
  python3 - "$@" <<'PY'
import os, random, sys
folder, prefix, count, largest = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
r = random.Random(count)
block = os.urandom(1 << 20)
for i in range(count):
    n = r.randint(1, largest)
    start = r.randint(0, len(block) - n)
    with open(os.path.join(folder, "%s_%06d.dat" % (prefix, i)), "wb") as f:
        f.write(block[start:start + n])
PY
  sync
}

# Interleaved runs of two commands, each after its own set-up; prints both medians.
versus() {
  local setup_a="$1" a="$2" setup_b="$3" b="$4" ta="$work/ta" tb="$work/tb"
  : > "$ta"; : > "$tb"
  eval "$setup_a"; eval "$a" > /dev/null 2>&1; eval "$setup_b"; eval "$b" > /dev/null 2>&1  # warm-up
  for _ in $(seq "$runs"); do
    eval "$setup_a"; time_it bash -c "$a" >> "$ta"
    eval "$setup_b"; time_it bash -c "$b" >> "$tb"
  done
  echo "$(median < "$ta") $(median < "$tb")"
}

echo "-- named one by one (target 1)"
mkdir "$work/d20k"
make_files "$work/d20k" other 19000 2048
make_files "$work/d20k" sel 1000 2048
cd "$work/d20k"
ls sel_* | awk '{print tolower($0) "\t" $0}' | LC_ALL=C sort -k1,1 | cut -f2 > "$work/sel.txt"
export QTOOL="$qtool" WORK="$work"
read -r listed pattern < <(versus 'rm -f "$WORK/l.qpp_pc"' '"$QTOOL" -build_packfile "$WORK/l.qpp_pc" $(cat "$WORK/sel.txt")' \
                                 'rm -f "$WORK/p.qpp_pc"' '"$QTOOL" -build_packfile "$WORK/p.qpp_pc" "sel_*.dat"')
cmp -s "$work/l.qpp_pc" "$work/p.qpp_pc" || { echo "listed and pattern packfiles differ"; exit 1; }
printf '1 000 listed names in a folder of 20 000: qtool %.3f s, one pattern %.3f s, ratio %.2f (target <= 1.2)\n' \
  "$listed" "$pattern" "$(ratio "$listed" "$pattern")"
mkdir "$work/d8k"
make_files "$work/d8k" file 8000 2048
cd "$work/d8k"
search_order > "$work/all8k.txt"
read -r listed tarred < <(versus 'rm -f "$WORK/l8.qpp_pc"' '"$QTOOL" -build_packfile "$WORK/l8.qpp_pc" $(cat "$WORK/all8k.txt")' \
                                 'rm -f "$WORK/l8.tar"' 'tar -cf "$WORK/l8.tar" -T "$WORK/all8k.txt"')
printf '8 000 listed names: qtool %.3f s, tar -cf with the same list %.3f s, ratio %.2f (target <= 1.2)\n' \
  "$listed" "$tarred" "$(ratio "$listed" "$tarred")"

echo "-- 150 000 small files (target 4)"
mkdir "$work/d150k"
make_files "$work/d150k" small 150000 16383
cd "$work/d150k"
search_order > "$work/all150k.txt"
bytes=$(du -sb . | cut -f1)
read -r packed tarred < <(versus 'rm -f "$WORK/s.qpp_pc"' '"$QTOOL" -build_packfile "$WORK/s.qpp_pc" "*.*"' \
                                 'rm -f "$WORK/s.tar"' 'tar -cf "$WORK/s.tar" -T "$WORK/all150k.txt"')
rm -f "$work/s.qpp_pc"; pq=$(peak_kb "$qtool" -build_packfile "$work/s.qpp_pc" '*.*')
rm -f "$work/s.tar"; pt=$(peak_kb tar -cf "$work/s.tar" -T "$work/all150k.txt")
printf 'pack %d files, %.0f MB: qtool %.3f s %.1f MiB peak, tar -cf %.3f s %.1f MiB, ratio %.2f (target <= 1.0, <= 32 MiB)\n' \
  150000 "$(echo "$bytes / 1048576" | bc -l)" "$packed" "$(echo "$pq / 1024" | bc -l)" "$tarred" "$(echo "$pt / 1024" | bc -l)" \
  "$(ratio "$packed" "$tarred")"
read -r unpacked untarred < <(versus 'rm -rf "$WORK/x"; mkdir "$WORK/x"' '"$QTOOL" -working_dir "$WORK/x" -extract_packfile "$WORK/s.qpp_pc"' \
                                     'rm -rf "$WORK/y"; mkdir "$WORK/y"' 'tar -xf "$WORK/s.tar" -C "$WORK/y"')
diff -rq "$work/x" "$work/y" > /dev/null || { echo "extracted small files differ"; exit 1; }
printf 'unpack them: qtool %.3f s, tar -xf %.3f s, ratio %.2f (target <= 1.0)\n' "$unpacked" "$untarred" \
  "$(ratio "$unpacked" "$untarred")"

echo "-- start-up (target 5)"
cd "$work"
"$starter" "$qtool" 201 "$(command -v tar)" --version
cd "$work/d150k"
"$starter" "$qtool" 51
