#!/usr/bin/env bash
# Installs the default build into a scratch prefix, then configures and builds the example
# project of examples/cmake against it with find_package(qtool): checks the packfile and the
# asset it builds, that a second build runs nothing, that a touched input runs its command
# again (with the Makefile generator and, when ninja is installed, with Ninja, both reading
# the tool's dependency files), and that a command that fails stops the build.
#
#   bash scripts/cmake_example.sh      uses build/default (built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build/default"
if [ ! -x "$build/tool/qtool" ] || [ ! -f "$build/tool/qtool.1" ]; then
  cmake --preset default > /dev/null
  cmake --build --preset default --target qtool qtool_man_page -j "${JOBS:-$(nproc)}"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qtool_cmake_example.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "cmake_example: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
for file in bin/qtool share/man/man1/qtool.1 share/doc/qtool/README.md \
    lib/cmake/qtool/qtoolConfig.cmake lib/cmake/qtool/qtoolConfigVersion.cmake; do
  [ -s "$work/prefix/$file" ] || fail "the install has no $file"
done
qtool="$work/prefix/bin/qtool"

# The example's data is copied so that touching an input leaves the checkout alone.
cp -r "$root/examples/cmake" "$root/examples/data" "$work/"
example="$work/build"
cmake -S "$work/cmake" -B "$example" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
cmake --build "$example" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build"; }

"$qtool" -strict -list_packfile "$example/examples.qpp_pc" > "$work/listing.txt" ||
  fail "the packfile does not list: $(cat "$work/listing.txt")"
grep -q ' 4 entries' "$work/listing.txt" || fail "the packfile does not hold the 4 files: $(cat "$work/listing.txt")"
(cd "$work" && "$qtool" -strict -working_dir unpacked -extract_packfile "$example/examples.qpp_pc" > /dev/null) ||
  fail "the packfile does not unpack"
for file in "$work"/data/*; do
  cmp "$file" "$work/unpacked/$(basename "$file")" || fail "$(basename "$file") differs after the round trip"
done
for file in crate.asm_pc crate.str2_pc; do
  [ -s "$example/$file" ] || fail "the asset build wrote no $file"
done

# Built again untouched, nothing runs; a touched input runs its command again.
cmake --build "$example" > "$work/again.log" 2>&1
if grep -q 'qtool: building' "$work/again.log"; then fail "a second build ran qtool: $(cat "$work/again.log")"; fi
sleep 1
touch "$work/data/road_sign.tga"
cmake --build "$example" > "$work/touched.log" 2>&1
grep -q 'qtool: building example_packfile' "$work/touched.log" || fail "a touched input did not rebuild the packfile"
grep -q 'qtool: building crate_item' "$work/touched.log" || fail "a touched input did not rebuild the asset"
# The tool's dependency file names every input it read, for the build to watch.
grep -q 'data/road_sign\.tga' "$example/qtool_files/example_packfile.d" ||
  fail "the dependency file does not name the packed files: $(cat "$example/qtool_files/example_packfile.d")"

if command -v ninja > /dev/null; then
  ninja_build="$work/ninja"
  cmake -S "$work/cmake" -B "$ninja_build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/ninja_configure.log"
  cmake --build "$ninja_build" > "$work/ninja.log" 2>&1 || { cat "$work/ninja.log"; fail "the example does not build with Ninja"; }
  cmake --build "$ninja_build" > "$work/ninja_again.log" 2>&1
  grep -q 'no work to do' "$work/ninja_again.log" || fail "a second Ninja build ran: $(cat "$work/ninja_again.log")"
  sleep 1
  touch "$work/data/engine_loop.txt"
  cmake --build "$ninja_build" > "$work/ninja_touched.log" 2>&1
  grep -q 'qtool: building example_packfile' "$work/ninja_touched.log" ||
    fail "a touched input did not rebuild the packfile with Ninja: $(cat "$work/ninja_touched.log")"
fi

# -strict makes a command that fails stop the build.
cmake -S "$work/cmake" -B "$work/broken" -DCMAKE_PREFIX_PATH="$work/prefix" -DQTOOL_EXAMPLE_MISSING_INPUT=ON \
  > "$work/broken_configure.log"
if cmake --build "$work/broken" --target missing_packfile > "$work/broken.log" 2>&1; then
  fail "a packfile of a missing input built: $(cat "$work/broken.log")"
fi
[ ! -e "$work/broken/missing.qpp_pc" ] || fail "a failed packfile build left its output"
echo "cmake_example: the installed package builds the example packfile and asset; a failed command stops the build"
