#!/usr/bin/env bash
# Installs what is missing, builds, and starts Brelin. Arguments go to the program (e.g. --log-requests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
exec "$build/app/brelin" "$@"
