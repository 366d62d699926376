#!/usr/bin/env bash
# Sets up, checks that every include stays on its floor (scripts/check_floors.sh), builds
# and runs the whole test suite: the normal build (and that each object of the library links
# with its floor and those below), the installed CMake package building the example project
# of examples/cmake, the portable POSIX fallbacks in place of the Linux services (the posix
# preset), the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the Windows build with its tests under wine, the .deb and
# the Windows .zip made by cpack and run from where they unpack, the byte-for-byte comparison of qtool.exe with the Linux qtool, the end-to-end runs under
# valgrind's memcheck and a bounded run of every fuzz target (FUZZ_SECONDS, default 30).
# JOBS=N caps every step's parallelism (default: one per processor). The last line says
# how it went.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS="${JOBS:-$(nproc)}"
started=$SECONDS
passed=()
current="setup"

summary() {
  local status=$?
  local took=$((SECONDS - started))
  if [ "$status" -eq 0 ]; then
    echo "test: PASSED ${#passed[@]} steps (${passed[*]}) in ${took}s"
  else
    echo "test: FAILED at step $current after ${#passed[@]} passed steps, in ${took}s"
  fi
}
trap summary EXIT

# Runs one named step; the script stops at the first that fails.
step() {
  current="$1"
  shift
  echo "== $current"
  "$@"
  passed+=("$current")
}

build_and_test() {
  bash scripts/build.sh "$1"
  ctest --preset "$1" -j "$JOBS"
}

step setup bash scripts/setup.sh
step floors bash scripts/check_floors.sh
step default build_and_test default
step link_floors bash scripts/check_floors.sh build/default/qlib/libqlib.a
step cmake_package bash scripts/cmake_example.sh
step posix build_and_test posix
step asan build_and_test asan
step windows build_and_test windows
step packages bash scripts/packages.sh
step cross_check bash scripts/cross_check.sh
step valgrind bash scripts/valgrind_e2e.sh
step fuzz bash scripts/fuzz.sh
