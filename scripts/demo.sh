#!/usr/bin/env bash
# Sets up, builds and runs the main job on the bundled example data: packs the example
# files into a packfile, lists it, and unpacks it into a folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default qtool
qtool="$PWD/build/default/tool/qtool"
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
