#!/usr/bin/env bash
# Sets up, builds and runs the main job on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
qtool="$PWD/build/default/tool/qtool"
out="$PWD/build/demo"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
echo "== qtool (usage)"
"$qtool"
