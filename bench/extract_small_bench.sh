#!/usr/bin/env bash
# What checking each close before the name costs where it weighs most: extracting many small
# files, each an unnamed file given a temporary name, closed, then renamed into place (one
# call more an entry than linking it straight to its name), against a baseline build of the
# tool. Interleaved, after a sync, medians.
#   bash bench/extract_small_bench.sh baseline_qtool [qtool] [files] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
baseline="$(realpath "$1")"
qtool="$(realpath "${2:-build/default/tool/qtool}")"
files="${3:-50000}"
runs="${4:-5}"
work="$(mktemp -d /tmp/qtool_small_XXXXXX)"
trap 'rm -rf "$work"' EXIT
make_small_files "$work/in" "$files"
(cd "$work/in" && "$qtool" -build_packfile "$work/s.qpp_pc" '*.*' > /dev/null 2>&1)
a="$work/a"; b="$work/b"; : > "$a"; : > "$b"
for _ in $(seq "$runs"); do
  rm -rf "$work/x"; mkdir "$work/x"; sync
  time_it "$baseline" -working_dir "$work/x" -extract_packfile "$work/s.qpp_pc" >> "$a"
  rm -rf "$work/x"; mkdir "$work/x"; sync
  time_it "$qtool" -working_dir "$work/x" -extract_packfile "$work/s.qpp_pc" >> "$b"
done
cmp -s <(cd "$work/x" && cat $(ls)) <(cd "$work/in" && cat $(ls)) || { echo "extracted files differ"; exit 1; }
ta=$(median < "$a"); tb=$(median < "$b")
printf 'extracting %d files under 16 KiB: baseline %.3f s, this tool %.3f s, ratio %.2f\n' "$files" "$ta" "$tb" "$(ratio "$tb" "$ta")"
