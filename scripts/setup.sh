#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it uses apt-get; otherwise it
# names the missing packages and stops. Running it again installs nothing.
#
#   bash scripts/setup.sh         everything the test command uses
#   bash scripts/setup.sh demo    only what building qtool needs: the compiler, CMake, zlib
set -euo pipefail

DEMO_PACKAGES=(g++ make cmake zlib1g-dev)
# The tests, benchmarks, fuzzing and memcheck, the Windows build and its runs under wine,
# the packages (cpack's .deb reads the program's libraries with dpkg-shlibdeps and file), and
# the dependency files read back by real Ninja builds.
TEST_PACKAGES=(build-essential pkg-config libwim-dev libisal-dev libgtest-dev libgmock-dev
               libbenchmark-dev clang valgrind bc dpkg-dev file ninja-build pigz
               mingw-w64 libz-mingw-w64-dev wine wine64)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Installs the packages that are missing (as root), or names them and fails.
install_missing() {
  local missing=()
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]}"
    echo "Install them with: sudo apt-get install ${missing[*]}"
    exit 1
  fi
}

if [ "${1:-}" = demo ]; then
  install_missing "${DEMO_PACKAGES[@]}"
  exit 0
fi
install_missing "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# The sanitizer and fuzzer runtimes of the clang that is installed, whatever its version.
clang_major="$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)"
if [ -z "$clang_major" ]; then
  echo "setup: cannot tell the version of clang" >&2
  exit 1
fi
runtime="libclang-rt-$clang_major-dev"
if ! installed "$runtime" && ! apt-cache show "$runtime" > /dev/null 2>&1; then
  runtime="libclang-common-$clang_major-dev"  # releases that ship the runtimes there
fi
install_missing "$runtime"
