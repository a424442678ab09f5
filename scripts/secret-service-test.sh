#!/usr/bin/env bash
# Runs the Secret Service suite of a test program in a D-Bus session of its own, against a fresh GNOME Keyring
# unlocked with a test password, with HOME and XDG_DATA_HOME in a temporary folder and no display (so no
# unlock prompt can be shown). Usage: secret-service-test.sh PROGRAM
set -euo pipefail
program=$1
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/deps.sh installs it)"
    exit 0
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY MOXALT_NO_KEYCHAIN MOXALT_VAULT_KEY
exec dbus-run-session -- bash -c '
  printf %s brelin-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  BRELIN_SECRET_SERVICE=1 exec "$0" --gtest_filter="SecretService.*"' "$program"
