#!/usr/bin/env bash
# Unpacking many small files against `tar -xf` of the same files in the same order, into an
# empty folder and over the files a first run left, at one thread and at -threads 8. The
# packfile is plain (random bytes), or compressed per entry or condensed into one stream at
# level 9 (bytes that deflate as source files do); the tar is never compressed, so that tar's
# time is the files' own cost. Interleaved runs, each after its own set-up (old outputs removed
# or put back, a sync), medians of wall seconds.
#   bash bench/extract_tar_bench.sh [qtool] [files] [runs] [plain|compressed|condensed] [make_packfile]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
qtool="$(realpath "${1:-build/default/tool/qtool}")"
files="${2:-50000}"
runs="${3:-5}"
layout="${4:-plain}"
make_packfile="$(realpath "${5:-build/default/bench/make_packfile}")"
work="$(mktemp -d /tmp/qtool_untar_XXXXXX)"
trap 'rm -rf "$work"' EXIT
if [ "$layout" = plain ]; then
  make_small_files "$work/in" "$files"
  (cd "$work/in" && "$qtool" -build_packfile "$work/s.qpp_pc" '*.*' > /dev/null 2>&1)
else
  make_small_files "$work/in" "$files" text
  condensed=$([ "$layout" = condensed ] && echo 1 || echo 0)
  (cd "$work/in" && search_order > "$work/order.txt" && "$make_packfile" "$work/s.qpp_pc" "$condensed" 9 8 @"$work/order.txt")
fi
(cd "$work/in" && search_order > "$work/order.txt" && tar -cf "$work/s.tar" -T "$work/order.txt")
rm -rf "$work/in"
empty() { rm -rf "$work/x"; mkdir "$work/x"; sync; }
# The files of a first run, so that every entry replaces one.
filled() { empty; (cd "$work/x" && tar -xf "$work/s.tar"); sync; }
median_of() {
  local setup="$1"; shift
  : > "$work/t"
  for _ in $(seq "$runs"); do "$setup"; time_it "$@" >> "$work/t"; done
  median < "$work/t"
}
for place in empty filled; do
  t_tar=$(median_of "$place" tar -xf "$work/s.tar" -C "$work/x")
  for threads in 1 8; do
    t_q=$(median_of "$place" "$qtool" -threads "$threads" -working_dir "$work/x" -extract_packfile "$work/s.qpp_pc")
    printf '%d files under 16 KiB, %s, into an %s folder: qtool -threads %d %.3f s, tar -xf %.3f s, ratio %.2f\n' \
      "$files" "$layout" "$([ $place = empty ] && echo empty || echo existing-files)" "$threads" "$t_q" "$t_tar" \
      "$(ratio "$t_q" "$t_tar")"
  done
done
cmp -s <(cd "$work/x" && cat $(ls)) <(mkdir "$work/y" && cd "$work/y" && tar -xf "$work/s.tar" && cat $(ls)) ||
  { echo "extracted files differ"; exit 1; }
