#!/usr/bin/env bash
# The writer's threads against `pigz -9 -p N` on the same bytes, whole processes side by side
# in one run: a condensed level-9 packfile (the str2 form) of 2 000 real files of 4 KiB to
# 4 MiB from /usr at N = 2 .. 14 against pigz of their concatenation; 8 entries of 100 MiB
# (each real files end to end) at N = 8; and on two cores (taskset) one thread, two and
# eight. Wall seconds, medians of the runs, the highest peak resident; every threaded
# packfile is compared with the one-thread one. Copies and concatenations are made before
# any clock starts.
#   bash bench/pigz_threads_bench.sh [make_packfile] [runs] [counts]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
tool="$(realpath "${1:-build/default/bench/make_packfile}")"
runs="${2:-1}"
counts="${3:-2 3 4 5 6 7 8 9 10 11 12 13 14}"
work="$(mktemp -d /tmp/qtool_pigz_threads_XXXXXX)"
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# 2 000 files of 4 KiB to 4 MiB, the first of their names in path order, flattened; names
# equal but for case are copied once, as a packfile keeps them.
mkdir -p "$work/corpus" "$work/seen"
find /usr -type f -size +4k -size -4097k -readable 2>/dev/null | sort > "$work/found" || true
copied=0
while read -r path && [ "$copied" -lt 2000 ]; do
  name="$(echo "${path#/usr/}" | tr '/ ' '__')"
  [ -e "$work/seen/${name,,}" ] && continue
  : > "$work/seen/${name,,}"
  cp "$path" "$work/corpus/$name" 2>/dev/null && copied=$((copied + 1))
done < "$work/found"
ls "$work/corpus" | sed "s|^|$work/corpus/|" > "$work/files"
xargs cat < "$work/files" > "$work/corpus.cat"
# 8 entries of 100 MiB: the corpus end to end, each starting further into it.
for k in 0 1 2 3 4 5 6 7; do
  { tail -c +$((k * 7340033 + 1)) "$work/corpus.cat"; cat "$work/corpus.cat" "$work/corpus.cat"; } > "$work/image$k.bin"
  truncate -s 104857600 "$work/image$k.bin"
done
ls "$work"/image*.bin > "$work/images"
echo "corpus: $(wc -l < "$work/files") files, $(stat -c %s "$work/corpus.cat") bytes; image: 8 x 104857600 bytes"

# One program's runs: "seconds peak_kib", the median time and the highest peak.
measure() {
  : > "$work/runs"
  for _ in $(seq "$runs"); do
    rm -f "$work/out"
    /usr/bin/time -f '%e %M' -o "$work/one_run" "$@" > /dev/null 2>&1
    cat "$work/one_run" >> "$work/runs"
  done
  echo "$(cut -d' ' -f1 "$work/runs" | median) $(cut -d' ' -f2 "$work/runs" | sort -n | tail -n 1)"
}
qtool_run() { measure ${pin:-} "$tool" "$work/out" 1 9 "$1" $(cat "$2"); }
pigz_run() { measure ${pin:-} sh -c 'pigz -9 -p "$1" -c "$2" > "$3"' pigz "$1" "$3" "$work/out.gz"; }
same_bytes() { cmp -s "$work/serial" "$work/out" || { echo "$1: other bytes than one thread"; exit 1; }; }

qtool_run 1 "$work/files" > /dev/null
cp "$work/out" "$work/serial"
for n in $counts; do
  read -r qs qm <<< "$(qtool_run "$n" "$work/files")"
  same_bytes "2 000 files, -threads $n"
  read -r ps pm <<< "$(pigz_run "$n" "$work/files" "$work/corpus.cat")"
  printf '2 000 files, N = %2s: qtool %.2f s %.1f MiB, pigz %.2f s, ratio %.2f, byte-identical\n' \
    "$n" "$qs" "$(echo "$qm / 1024" | bc -l)" "$ps" "$(ratio "$qs" "$ps")"
done

pin="taskset -c 0,1"
read -r s1 m1 <<< "$(qtool_run 1 "$work/files")"
read -r s2 m2 <<< "$(qtool_run 2 "$work/files")"
read -r s8 m8 <<< "$(qtool_run 8 "$work/files")"
same_bytes "2 cores, -threads 8"
printf '2 000 files on 2 cores: one thread %.2f s, two %.2f s (%.2f), eight %.2f s (%.2f of one, %.2f of two)\n' \
  "$s1" "$s2" "$(ratio "$s2" "$s1")" "$s8" "$(ratio "$s8" "$s1")" "$(ratio "$s8" "$s2")"
pin=""

cat "$work"/image*.bin > "$work/image.cat"
read -r qs qm <<< "$(qtool_run 8 "$work/images")"
read -r ps pm <<< "$(pigz_run 8 "$work/images" "$work/image.cat")"
printf '8 x 100 MiB, N = 8: qtool %.2f s %.1f MiB, pigz %.2f s, ratio %.2f\n' \
  "$qs" "$(echo "$qm / 1024" | bc -l)" "$ps" "$(ratio "$qs" "$ps")"
