#!/usr/bin/env bash
# What writing each build output through to the disk (one fdatasync per output, as a build
# that is to survive a power loss would make before naming it) costs against the build as it
# is: the packfile of the corpus, an asset build's asm and str2 (40 entries, -threads 8), and
# a packfile with a combined asm. Interleaved, each run after a sync of whatever was pending,
# so that no run pays for the one before; `sync -d` of the outputs stands in for the call.
#   bash bench/fsync_bench.sh corpus_folder [qtool] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
corpus="$(realpath "$1")"
qtool="$(realpath "${2:-build/default/tool/qtool}")"
runs="${3:-5}"
work="$(mktemp -d /tmp/qtool_fsync_XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/asset"
asset_inputs "$corpus" "$work/asset"
export QTOOL="$qtool" WORK="$work" CORPUS="$corpus"

# Medians of the build alone and of the build with its outputs written through.
measure() {
  local label="$1" folder="$2" build="$3" outputs="$4" plain="$work/plain" synced="$work/synced"
  : > "$plain"; : > "$synced"
  cd "$folder"
  eval "$build" > /dev/null 2>&1  # warm-up
  for _ in $(seq "$runs"); do
    eval "rm -f $outputs"; sync
    time_it bash -c "$build" >> "$plain"
    eval "rm -f $outputs"; sync
    time_it bash -c "$build && sync -d $outputs" >> "$synced"
  done
  local a b
  a=$(median < "$plain"); b=$(median < "$synced")
  printf '%s: %.3f s, written through %.3f s, +%.1f %%\n' "$label" "$a" "$b" "$(echo "($b / $a - 1) * 100" | bc -l)"
}

measure "packfile of the corpus ($(du -sm "$corpus" | cut -f1) MB)" "$corpus" \
  '"$QTOOL" -build_packfile "$WORK/out.qpp_pc" "*.*"' '"$WORK/out.qpp_pc"'
measure "asset build, asm and str2 (40 entries, -threads 8)" "$work/asset" \
  '"$QTOOL" -threads 8 -build_vehicle car $(ls ./*.ccar_pc)' 'car.asm_pc car.str2_pc'
measure "asset build, asm and str2 (40 entries, one thread)" "$work/asset" \
  '"$QTOOL" -build_vehicle car $(ls ./*.ccar_pc)' 'car.asm_pc car.str2_pc'
measure "packfile of the asset's files with a combined asm" "$work/asset" \
  '"$QTOOL" -build_packfile "$WORK/c.qpp_pc" -combine_asms all.asm_pc car.asm_pc "*.?car_pc"' '"$WORK/c.qpp_pc" all.asm_pc'
