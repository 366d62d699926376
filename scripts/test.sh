#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the end-to-end runs under
# valgrind's memcheck and a bounded run of every fuzz target (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for preset in default asan; do
  echo "== build and test: $preset"
  bash scripts/build.sh "$preset"
  ctest --preset "$preset"
done
echo "== end to end under valgrind"
bash scripts/valgrind_e2e.sh
echo "== fuzzing"
bash scripts/fuzz.sh
