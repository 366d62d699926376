#!/usr/bin/env bash
# Runs the Linux qtool and qtool.exe (under wine) on the same files and fails unless they
# write byte-identical files: packfiles of every layout the commands make, a combined asm
# file, an asset's asm file and str2 packfile, extracted files, names outside ASCII, paths of
# 300 and 1 000 characters; the same lines on standard output (the usage line names the
# program and is left out), and the machine-readable listings byte for byte.
#
#   bash scripts/cross_check.sh        uses build/default and build/windows (built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${JOBS:-$(nproc)}"
linux_qtool="$root/build/default/tool/qtool"
windows_qtool="$root/build/windows/tool/qtool.exe"
for preset in default windows; do
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" --target qtool -j "$jobs"
done
export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all

work="$(mktemp -d "${TMPDIR:-/tmp}/qtool_cross.XXXXXX")"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# The same inputs in two folders: the example data, and a few hundred headers of the
# machine in names of mixed case, whose search order must not depend on the file system.
mkdir -p "$work/inputs/headers"
cp "$root"/examples/data/* "$work/inputs/"
count=0
for header in /usr/include/*.h; do
  name="$(basename "$header")"
  if [ $((count % 3)) -eq 0 ]; then name="$(echo "$name" | tr 'a-m' 'A-M')"; fi
  cp "$header" "$work/inputs/headers/$name"
  count=$((count + 1))
done
# Names outside ASCII (the Latin-1 range, the euro sign, CJK, an emoji), extracted too into
# folders whose paths pass 300 and 1 000 characters (the inputs' patterns are the format's
# 255 at most).
mkdir -p "$work/inputs/names"
for name in 'café.txt' 'ÿÄß.txt' 'prix €.txt' '日本語.txt' '😀 smile.txt' 'plain.txt'; do
  printf '%s\n' "$name" > "$work/inputs/names/$name"
done
deep="deep/$(printf 'folder_%02d_with_a_long_name/' $(seq 1 11))"
deeper="$deep$deep$deep${deep}out/"
cp -r "$work/inputs" "$work/linux"
cp -r "$work/inputs" "$work/windows"

# Runs the same arguments with both programs, each in its own copy; keeps standard output.
step=0
both() {
  step=$((step + 1))
  (cd "$work/linux" && "$linux_qtool" "$@" > "$work/linux_$step.out" 2>&1)
  (cd "$work/windows" && wine "$windows_qtool" "$@" 2>&1 | tr -d '\r' > "$work/windows_$step.out")
  if ! diff <(grep -v '^USAGE:' "$work/linux_$step.out") <(grep -v '^USAGE:' "$work/windows_$step.out") > "$work/diff_$step"; then
    echo "cross_check: the output of qtool $* differs:" >&2
    cat "$work/diff_$step" >&2
    exit 1
  fi
}

both -build_packfile examples.qpp_pc '*.tga' '*.txt' '*.bin'
both -working_dir unpacked -extract_packfile examples.qpp_pc
both -build_item crate crate_wood.tga road_sign.tga engine_loop.txt
both -build_packfile global.qpp_pc -combine_asms global.asm_pc '*.asm_pc' '*.tga' \
  -working_dir combined -extract_packfile global.qpp_pc
both -working_dir str2 -extract_packfile crate.str2_pc
both -build_packfile headers.qpp_pc 'headers/*.h' -working_dir headers_out -extract_packfile headers.qpp_pc
both -build_packfile names.qpp_pc 'names/*.txt' -working_dir names_out -extract_packfile names.qpp_pc
both -working_dir "$deep" -extract_packfile names.qpp_pc -working_dir "$deeper" -extract_packfile names.qpp_pc
both -list_packfile names.qpp_pc
# A packfile written on Linux unpacks on Windows to the names it holds.
for side in linux windows; do cp "$work/linux/names.qpp_pc" "$work/$side/from_linux.qpp_pc"; done
both -working_dir from_linux -extract_packfile from_linux.qpp_pc

# The machine-readable listings are bytes for scripts: standard output compared as it is.
exact() {
  step=$((step + 1))
  (cd "$work/linux" && "$linux_qtool" "$@" > "$work/linux_$step.out" 2> /dev/null)
  (cd "$work/windows" && wine "$windows_qtool" "$@" > "$work/windows_$step.out" 2> /dev/null)
  if ! cmp "$work/linux_$step.out" "$work/windows_$step.out"; then
    echo "cross_check: the listing of qtool $* differs" >&2
    exit 1
  fi
}
for format in json csv; do
  exact -list_format "$format" -list_packfile names.qpp_pc -list_packfile examples.qpp_pc
done
if ! python3 -c 'import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline=""))); sys.exit(len(rows) != 1 + 6 + int(sys.argv[2]))' \
    "$work/windows_$step.out" "$(ls "$work/inputs/"*.tga "$work/inputs/"*.txt "$work/inputs/"*.bin | wc -l)"; then
  echo "cross_check: the CSV listing of qtool.exe does not read as one row per entry" >&2
  exit 1
fi

for made in examples.qpp_pc crate.asm_pc crate.str2_pc global.qpp_pc global.asm_pc headers.qpp_pc \
    unpacked/crate_wood.tga combined/global.asm_pc names_out/日本語.txt "names_out/😀 smile.txt" \
    "$deep/café.txt" "${deeper}prix €.txt" "from_linux/ÿÄß.txt"; do
  [ -s "$work/linux/$made" ] || { echo "cross_check: qtool did not write $made" >&2; exit 1; }
done
if [ "$(ls "$work/linux/headers_out" | wc -l)" -ne "$count" ]; then
  echo "cross_check: qtool did not unpack every header" >&2
  exit 1
fi
if ! diff -r "$work/linux" "$work/windows" > "$work/diff_files"; then
  echo "cross_check: the files differ:" >&2
  head -20 "$work/diff_files" >&2
  exit 1
fi
files=$(find "$work/linux" -type f | wc -l)
echo "cross_check: $step runs, $files files byte-identical between qtool and qtool.exe"
