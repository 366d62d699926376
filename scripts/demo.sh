#!/usr/bin/env bash
# Sets up, builds and runs the main job on the bundled example data: packs the example
# files into a packfile, lists it, and unpacks it into a folder. It installs only what the
# tool's build needs (scripts/test.sh installs the rest).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the compiler, CMake and zlib: a build of the tool alone, without the tests' lookups.
bash scripts/setup.sh demo
cmake -S . -B build/lean -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTOOL_TESTS=OFF > /dev/null
cmake --build build/lean --target qtool -j "${JOBS:-$(nproc)}"
qtool="$PWD/build/lean/tool/qtool"
out="$PWD/build/demo"
rm -rf "$out"
mkdir -p "$out"
cp examples/data/* "$out/"
cd "$out"
echo "== pack"
"$qtool" -build_packfile examples.qpp_pc '*.tga' '*.txt' '*.bin'
echo "== list"
"$qtool" -list_packfile examples.qpp_pc
echo "== unpack"
"$qtool" -working_dir unpacked -extract_packfile examples.qpp_pc
for file in *.tga *.txt *.bin; do
  cmp "$file" "unpacked/$file"
done
echo "unpacked $(ls unpacked | wc -l) files into $out/unpacked, identical to the originals"
