#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $BRELIN_BUILD_DIR): the program
# alone, or with --tests the test suites and benchmarks too (and what they need installed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
with_tests=OFF
if [ "${1:-}" = "--tests" ]; then
  with_tests=ON
  bash "$root/scripts/deps.sh" --tests
else
  bash "$root/scripts/deps.sh"
fi
# Compiler results are cached by paths relative to the checkout, so a fresh clone in another folder (CI)
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRELIN_BUILD_TESTS=$with_tests -DBRELIN_BUILD_BENCH=$with_tests >/dev/null
cmake --build "$build"
