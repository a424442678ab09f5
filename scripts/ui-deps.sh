#!/usr/bin/env bash
# Installs the page tests' npm tools (ui/package.json, pinned by ui/package-lock.json) into the build folder,
# never into the source tree. Safe to run again: it only reinstalls when the lock file changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRELIN_BUILD_DIR:-$root/build}}
dest="$build/ui-npm"
mkdir -p "$dest"
if ! cmp -s "$root/ui/package-lock.json" "$dest/package-lock.json" || [ ! -d "$dest/node_modules" ]; then
  cp "$root/ui/package.json" "$root/ui/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
fi
