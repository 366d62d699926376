#!/usr/bin/env bash
# Builds the optimised tool and the benchmark programs, then prints every figure of
# bench/RESULTS.md from one run: packing and unpacking against tar; files named one by one,
# 150 000 small files and the tool's start against tar; the start and one named file inside
# a large folder; str2 writing and reading against zlib itself and on the writer's threads,
# with the memory those builds take, and against pigz at N threads; what progress costs; the
# memory of extracting large images.
#   bash bench/run.sh [runs] [baseline_qtool]
# A baseline tool (a build of the landed main) adds the extraction times it is held to.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
baseline="${2:-}"
bash scripts/setup.sh
cmake --preset default -DQTOOL_BENCH=ON > /dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" > /dev/null
qtool="$PWD/build/default/tool/qtool"
echo "== machine: $(nproc) cores, $(uname -r), $(df -T /tmp | awk 'NR==2 {print $2}') under /tmp"
echo "== packing and unpacking against tar"
bash bench/pack_bench.sh "$qtool" "$runs"
echo "== files named one by one, many small files, start-up"
bash bench/files_bench.sh "$qtool" "$runs"
echo "== a large current folder: start-up and one named file"
bash bench/finder_bench.sh "$qtool" 31
echo "== str2 against zlib, and on the writer's threads"
corpus="$(mktemp -d /tmp/qtool_corpus_XXXXXX)"
trap 'rm -rf "$corpus"' EXIT
bash bench/make_corpus.sh "$corpus/files"
build/default/bench/str2_bench "$corpus/files" "$runs" 120 8
echo "== extracting and verifying a str2 with ISA-L's inflate and zlib's, against a lean zlib inflate"
bash bench/inflate_bench.sh "$corpus/files" "$qtool" "$runs"
bash bench/asset_threads_bench.sh "$corpus/files" "$qtool" 3
bash bench/threads_memory_bench.sh "$corpus/files" build/default/bench/make_packfile 3
echo "== the writer's threads against pigz -9 -p N"
bash bench/pigz_threads_bench.sh build/default/bench/make_packfile 3
echo "== progress (the data pass watched or not)"
build/default/bench/progress_bench "$corpus/files" "$runs" 120
echo "== extracting large compressed images"
bash bench/extract_memory_bench.sh "$qtool" 3 $baseline
