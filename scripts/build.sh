#!/usr/bin/env bash
# Configures and builds one preset (default, asan or windows), every target or the ones named.
#
#   bash scripts/build.sh asan
#   bash scripts/build.sh default qtool     only the tool
#   JOBS=2 bash scripts/build.sh default    at most two compilers at once
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}" "${targets[@]}"
