#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it uses apt-get; otherwise it
# names the missing packages and stops.
set -euo pipefail

PACKAGES=(build-essential cmake pkg-config zlib1g-dev libwim-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev valgrind bc)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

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
