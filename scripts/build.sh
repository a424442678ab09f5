#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $BRELIN_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
# Compiler results are cached by paths relative to the checkout, so a fresh clone in another folder (CI)
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
