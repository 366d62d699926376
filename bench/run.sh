#!/usr/bin/env bash
# Builds the optimised tool and the benchmark programs, then prints every figure of
# bench/RESULTS.md from one run: packing and unpacking against tar, str2 writing and reading
# against zlib itself, and the cost of starting the tool.
#   bash bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
root="$PWD"
bash scripts/setup.sh
cmake --preset default -DQTOOL_BENCH=ON > /dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" > /dev/null
qtool="$PWD/build/default/tool/qtool"
echo "== machine: $(nproc) cores, $(uname -r)"
echo "== packing and unpacking against tar"
bash bench/pack_bench.sh "$qtool" "$runs"
echo "== str2 against zlib"
corpus="$(mktemp -d /tmp/qtool_corpus_XXXXXX)"
trap 'rm -rf "$corpus"' EXIT
bash bench/make_corpus.sh "$corpus/files"
build/default/bench/str2_bench "$corpus/files" "$runs" 120
echo "== start-up (qtool with no arguments)"
cd "$corpus"
"$root/build/default/bench/startup_bench" "$qtool" 51
