#!/usr/bin/env bash
# An asset build whose str2 holds 40 entries (20 pairs of real files of 0.5 to 4 MB from the
# corpus) on one thread and with -threads 8: wall time, and the same str2 and asm bytes.
#   bash bench/asset_threads_bench.sh corpus_folder [qtool] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
corpus="$(realpath "$1")"
qtool="$(realpath "${2:-build/default/tool/qtool}")"
runs="${3:-3}"
work="$(mktemp -d /tmp/qtool_asset_XXXXXX)"
trap 'rm -rf "$work"' EXIT
asset_inputs "$corpus" "$work"
cd "$work"
one="$work/one"; many="$work/many"; : > "$one"; : > "$many"
for _ in $(seq "$runs"); do
  rm -f car.str2_pc car.asm_pc
  time_it "$qtool" -build_vehicle car $(ls ./*.ccar_pc) >> "$one"
  cat car.str2_pc car.asm_pc > "$work/one.bytes"
  rm -f car.str2_pc car.asm_pc
  time_it "$qtool" -threads 8 -build_vehicle car $(ls ./*.ccar_pc) >> "$many"
  cat car.str2_pc car.asm_pc > "$work/many.bytes"
  cmp -s "$work/one.bytes" "$work/many.bytes" || { echo "-threads 8 wrote other bytes"; exit 1; }
done
t1=$(median < "$one"); t8=$(median < "$many")
printf 'asset build, 40 str2 entries, %.1f MB: 1 thread %.2f s, -threads 8 %.2f s, ratio %.2f (target <= 0.3), byte-identical\n' \
  "$(echo "$(cat ./*.ccar_pc ./*.gcar_pc | wc -c) / 1000000" | bc -l)" "$t1" "$t8" "$(ratio "$t8" "$t1")"
