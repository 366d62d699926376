#!/usr/bin/env bash
# Makes the packages with cpack and tries them as a user would: the .deb of the default
# build unpacked into a scratch root (dpkg -x) runs from there, and the .zip of the Windows
# build runs under wine from a fresh prefix, packing and listing the example files into a
# packfile byte-identical to the Linux tool's.
#
#   bash scripts/packages.sh      uses build/default and build/windows (built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${JOBS:-$(nproc)}"
for preset in default windows; do
  if [ ! -f "$root/build/$preset/CPackConfig.cmake" ]; then cmake --preset "$preset" > /dev/null; fi
  cmake --build --preset "$preset" --target qtool -j "$jobs"
done
cmake --build --preset default --target qtool_man_page -j "$jobs"

work="$(mktemp -d "${TMPDIR:-/tmp}/qtool_packages.XXXXXX")"
# The wine server of the scratch prefix is stopped before its folder goes.
trap 'WINEPREFIX="$work/wine" wineserver -k 2> /dev/null || true; rm -rf "$work"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

# The .deb: the program, its man page and README; dependencies from what it links.
rm -rf "$root/build/default/packages"
(cd "$root/build/default" && cpack -G DEB > "$work/deb.log") || { cat "$work/deb.log"; fail "cpack made no .deb"; }
deb="$(ls "$root"/build/default/packages/qtool_*.deb)"
dpkg-deb -f "$deb" Depends | grep -q 'zlib1g' || fail "the .deb does not depend on zlib: $(dpkg-deb -f "$deb" Depends)"
dpkg -x "$deb" "$work/root"
for file in usr/bin/qtool usr/share/man/man1/qtool.1 usr/share/doc/qtool/README.md usr/lib/cmake/qtool/qtoolConfig.cmake; do
  [ -s "$work/root/$file" ] || fail "the .deb has no /$file"
done
version="$("$work/root/usr/bin/qtool" --version)"
case "$version" in "qtool "[0-9]*) ;; *) fail "the .deb's qtool --version printed: $version" ;; esac
echo "packages: $(basename "$deb"): $version"

# The .zip: qtool.exe with the README and the licences of what is linked into it.
rm -rf "$root/build/windows/packages"
(cd "$root/build/windows" && cpack -G ZIP > "$work/zip.log") || { cat "$work/zip.log"; fail "cpack made no .zip"; }
zip="$(ls "$root"/build/windows/packages/qtool-*.zip)"
mkdir -p "$work/unzipped"
(cd "$work/unzipped" && cmake -E tar xf "$zip")
exe="$(find "$work/unzipped" -name qtool.exe)"
[ -n "$exe" ] || fail "the .zip holds no qtool.exe"
bash "$root/scripts/windows_exe_check.sh" "$exe" > /dev/null || fail "the .zip's qtool.exe is not the program it should be"
for file in README.md LICENCES.txt; do
  [ -s "$(dirname "$exe")/$file" ] || fail "the .zip has no $file beside qtool.exe"
done
export WINEPREFIX="$work/wine" WINEDEBUG=-all
mkdir -p "$work/pack"
cp "$root"/examples/data/* "$work/pack/"
cd "$work/pack"
exe_version="$(wine "$exe" --version 2> "$work/wine_prefix.log" | tr -d '\r')"
case "$exe_version" in "qtool "[0-9]*) ;; *) fail "the zipped qtool.exe --version printed: $exe_version" ;; esac
wine "$exe" -strict -build_packfile windows.qpp_pc '*.tga' '*.txt' '*.bin' > "$work/pack.log" ||
  { cat "$work/pack.log"; fail "the zipped qtool.exe did not pack"; }
wine "$exe" -strict -list_packfile windows.qpp_pc | tr -d '\r' > "$work/listing.txt" ||
  fail "the zipped qtool.exe did not list: $(cat "$work/listing.txt")"
grep -q ' 4 entries' "$work/listing.txt" || fail "the listing is not of the 4 files: $(cat "$work/listing.txt")"
"$work/root/usr/bin/qtool" -strict -build_packfile linux.qpp_pc '*.tga' '*.txt' '*.bin' > /dev/null
cmp windows.qpp_pc linux.qpp_pc || fail "the zipped qtool.exe and the .deb's qtool wrote different packfiles"
echo "packages: $(basename "$zip"): $exe_version, packs and lists as the .deb's qtool does"
