#!/usr/bin/env bash
# Runs the silent-keychain suite of a test program in a D-Bus session of its own, where the test itself owns
# the Secret Service's name and never answers. Usage: silent-keychain-test.sh PROGRAM
set -euo pipefail
program=$1
if ! command -v dbus-run-session >/dev/null; then
  echo "skipped: dbus-run-session is missing (scripts/deps.sh installs it)"
  exit 0
fi
unset DISPLAY WAYLAND_DISPLAY MOXALT_NO_KEYCHAIN MOXALT_VAULT_KEY
exec dbus-run-session -- env BRELIN_SILENT_KEYCHAIN=1 "$program" --gtest_filter="SilentKeychain.*"
