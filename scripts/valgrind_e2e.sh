#!/usr/bin/env bash
# Runs qtool end to end under valgrind's memcheck on the example data: packing, listing and
# unpacking, an asset build with its str2 packfile, -combine_asms, and damaged packfiles.
# Fails on any memcheck error and on any leak (definite, indirect or possible). Memory that
# the library keeps on purpose until the process ends is still reachable and not counted.
#
#   bash scripts/valgrind_e2e.sh              uses build/default/tool/qtool (built when missing)
#   QTOOL=/path/to/qtool bash scripts/valgrind_e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if ! command -v valgrind > /dev/null; then
  echo "valgrind_e2e: valgrind is not installed" >&2
  exit 1
fi
qtool="${QTOOL:-$root/build/default/tool/qtool}"
if [ -z "${QTOOL:-}" ] && [ ! -x "$qtool" ]; then
  cmake --preset default > /dev/null
  cmake --build --preset default --target qtool -j "${JOBS:-$(nproc)}"
fi
[ -x "$qtool" ] || { echo "valgrind_e2e: no qtool at $qtool" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qtool_valgrind.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$root"/examples/data/* "$work/"
cd "$work"

failures=0
step=0
# Runs qtool with the arguments under memcheck; the tool itself always answers 0.
check() {
  step=$((step + 1))
  local log="$work/valgrind_$step.log"
  if valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --log-file="$log" \
      "$qtool" "$@" > "$work/output_$step.txt" 2>&1; then
    echo "valgrind_e2e: clean: qtool $*"
  else
    failures=$((failures + 1))
    echo "valgrind_e2e: FAILED: qtool $*" >&2
    cat "$log" >&2
  fi
}

check
check -build_packfile examples.qpp_pc '*.tga' '*.txt' '*.bin'
check -list_packfile examples.qpp_pc
check -working_dir unpacked -extract_packfile examples.qpp_pc
for file in crate_wood.tga road_sign.tga engine_loop.txt empty.bin; do
  cmp "$file" "unpacked/$file" || { echo "valgrind_e2e: unpacked/$file differs" >&2; failures=$((failures + 1)); }
done
check -build_item crate crate_wood.tga road_sign.tga engine_loop.txt
check -build_packfile global.qpp_pc -combine_asms global.asm_pc '*.asm_pc' '*.tga' \
  -working_dir combined -extract_packfile global.qpp_pc
check -list_packfile crate.str2_pc -working_dir str2 -extract_packfile crate.str2_pc

# Damaged packfiles are refused without touching memory they do not own.
head -c 3000 examples.qpp_pc > cut.qpp_pc || true
head -c 2048 examples.qpp_pc > header_only.qpp_pc || true
printf 'not a packfile at all' > junk.qpp_pc
check -list_packfile cut.qpp_pc -working_dir damaged -extract_packfile cut.qpp_pc \
  -extract_packfile header_only.qpp_pc -extract_packfile junk.qpp_pc -extract_packfile missing.qpp_pc

if [ "$failures" -ne 0 ]; then
  echo "valgrind_e2e: $failures step(s) failed" >&2
  exit 1
fi
echo "valgrind_e2e: all $step runs clean"
