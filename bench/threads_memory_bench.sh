#!/usr/bin/env bash
# Peak resident memory and wall time of condensed level-9 builds on the writer's threads:
# one entry of 256 MiB (the corpus's largest files end to end) and the 2 000 files of the
# str2 thread figure (files under 8 MiB, libraries first, then headers), on 1, 8 and 64
# threads; every threaded packfile is compared with the one-thread one. A baseline
# make_packfile (a build of an earlier tool) adds its figures beside.
#   bash bench/threads_memory_bench.sh corpus_folder [make_packfile] [runs] [baseline_make_packfile]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
corpus="$(realpath "$1")"
tool="$(realpath "${2:-build/default/bench/make_packfile}")"
runs="${3:-3}"
baseline="${4:+$(realpath "$4")}"
work="$(mktemp -d /tmp/qtool_threads_memory_XXXXXX)"
trap 'rm -rf "$work"' EXIT

export LC_ALL=C
find "$corpus" -maxdepth 1 -type f -printf '%s %p\n' | sort -rn | awk '{print $2}' > "$work/largest"
while read -r f; do
  cat "$f" >> "$work/big.bin"
  [ "$(stat -c %s "$work/big.bin")" -ge 268435456 ] && break
done < "$work/largest"
truncate -s 268435456 "$work/big.bin"
find "$corpus" -maxdepth 1 -type f -size -8388609c -name 'lib_*' | sort > "$work/libraries"
find "$corpus" -maxdepth 1 -type f -size -8388609c ! -name 'lib_*' | sort > "$work/headers"
cat "$work/libraries" "$work/headers" > "$work/all"
head -n 2000 "$work/all" | sort > "$work/spread"

# One build: "seconds peak_kib", the median time and the highest peak of the runs; the
# packfile is kept as $work/out.
measure() {
  local program="$1" threads="$2"
  shift 2
  : > "$work/runs"
  for _ in $(seq "$runs"); do
    rm -f "$work/out"
    /usr/bin/time -f '%e %M' -o "$work/one_run" "$program" "$work/out" 1 9 "$threads" "$@" > /dev/null 2>&1
    cat "$work/one_run" >> "$work/runs"
  done
  echo "$(cut -d' ' -f1 "$work/runs" | median) $(cut -d' ' -f2 "$work/runs" | sort -n | tail -n 1)"
}

report() {
  local label="$1" program="$2"
  shift 2
  read -r s1 m1 <<< "$(measure "$program" 1 "$@")"
  cp "$work/out" "$work/serial"
  for threads in 8 64; do
    read -r sn mn <<< "$(measure "$program" "$threads" "$@")"
    cmp -s "$work/serial" "$work/out" || { echo "$label: -threads $threads wrote other bytes"; exit 1; }
    printf '%s, -threads %s: %.2f s, %.1f MiB peak (one thread %.2f s, %.1f MiB), wall ratio %.2f, byte-identical\n' \
      "$label" "$threads" "$sn" "$(echo "$mn / 1024" | bc -l)" "$s1" "$(echo "$m1 / 1024" | bc -l)" "$(ratio "$sn" "$s1")"
  done
}

report "one 256 MiB entry" "$tool" "$work/big.bin"
report "2 000 files under 8 MiB" "$tool" $(cat "$work/spread")
if [ -n "$baseline" ]; then
  report "baseline: one 256 MiB entry" "$baseline" "$work/big.bin"
  report "baseline: 2 000 files under 8 MiB" "$baseline" $(cat "$work/spread")
fi
