#!/usr/bin/env bash
# A large current folder must not slow the tool's start or a build of one named file: both
# started in a folder holding only that file and in folders of 100 000 and 150 000 files,
# interleaved; with a baseline tool (a build of the landed main), the same for it. The
# folders are made and written back to the disk before anything is timed.
#   bash bench/finder_bench.sh [qtool] [runs] [baseline_qtool]
set -euo pipefail
cd "$(dirname "$0")/.."
qtool="$(realpath "${1:-build/default/tool/qtool}")"
runs="${2:-31}"
baseline="${3:-}"
starter="$(realpath "$(dirname "$qtool")/../bench/folder_start_bench")"
work="$(mktemp -d /tmp/qtool_finder_XXXXXX)"
trap 'rm -rf "$work"' EXIT

# count files small_NNNNNN.dat of a few bytes in a new folder.
make_folder() {
  mkdir "$1"
  python3 - "$1" "$2" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, "small_%06d.dat" % i), "wb") as f:
        f.write(b"%d\n" % i)
PY
}
make_folder "$work/one" 0
printf '1\n' > "$work/one/small_000001.dat"
make_folder "$work/f100k" 100000
make_folder "$work/f150k" 150000
sync
folders=("$work/one" "$work/f100k" "$work/f150k")

for tool in "$qtool" $baseline; do
  echo "-- $tool"
  echo "start-up and a missing packfile listed (-list_packfile x.qpp_pc), target <= 1.5"
  "$starter" "$runs" "${folders[@]}" -- "$tool" -list_packfile x.qpp_pc
  echo "one named file packed (-build_packfile o.qpp_pc small_000001.dat), target <= 1.5"
  "$starter" "$runs" "${folders[@]}" -- "$tool" -build_packfile o.qpp_pc small_000001.dat
  cmp -s "$work/one/o.qpp_pc" "$work/f150k/o.qpp_pc" || { echo "the packfiles differ"; exit 1; }
  if command -v strace > /dev/null; then
    (cd "$work/f150k" && strace -f -c -o "$work/calls" "$tool" -build_packfile o.qpp_pc small_000001.dat > /dev/null)
    printf '  getdents64 calls of that build in the folder of 150 000: %s\n' \
      "$(awk '$NF == "getdents64" {print $4}' "$work/calls" | grep . || echo 0)"
  fi
done
