#!/usr/bin/env bash
# Installs the Debian packages Brelin needs to build and run; with --tests also those of the test suites and
# benchmarks (the servers they start per run, the browser of the page tests, fixtures' tools). Safe to run
# again: when everything is present it only checks and returns in about a second.
#
# No service is left enabled or running: the servers some test packages bring (PostgreSQL, Dovecot) are kept
# from starting while they are installed, and every unit the install enabled, system or per-login user unit (the
# keyring daemon, its SSH agent), is disabled after, since each test run starts its own.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  # core and store
  libsqlite3-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libhowardhinnant-date-dev libicu-dev libsodium-dev uuid-dev libre2-dev libpcre2-dev libtomlplusplus-dev libidn2-dev
  libbrotli-dev libarchive-dev zlib1g-dev
  # mail: MIME messages and HTML parsing
  libgmime-3.0-dev libgumbo-dev
  # the database connectors: PostgreSQL's client library; SQL Server over TDS: FreeTDS's db-lib
  libpq-dev freetds-dev
  # stored files: pictures (libvips with libheif; BMP and ICO through gdk-pixbuf), ZIP, document XML, PDF text
  libvips-dev libheif-dev libgdk-pixbuf-2.0-dev libzip-dev libxml2-dev libpoppler-cpp-dev
  # spreadsheets of the Excel 97-2003 format
  libfreexl-dev
  # MIDI ports (RtMidi over ALSA)
  librtmidi-dev
  # the launch-ceremony page's soundtrack, rendered from its score and encoded at build time
  sox lame
  # WebKitGTK plays it through GStreamer (MP3 parsing and decoding)
  gstreamer1.0-plugins-good
  # desktop shell (fontconfig: which of the page's code fonts this system has)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libfontconfig-dev
  # phonemes of Piper voices
  libespeak-ng-dev
)
test_packages=(
  # the mail suites run a real IMAP server and an SMTP sink; the database suites a PostgreSQL server
  dovecot-imapd python3-aiosmtpd postgresql openssl
  # the MIDI tests fall back to a JACK server without a sequencer
  jackd2
  # tests and benchmarks; the library benchmarks' requests are made of real English words
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev xvfb xauth dbus-x11 wamerican
  # the whole-road test types through the X server, as a person does
  xdotool
  # desktop widgets under a real window manager; launchers checked by the desktop's own validator
  openbox desktop-file-utils
  # fixtures of the speech tests: voice archives and tiny ONNX models made at test time
  bzip2 python3-onnx
  # fixtures of the stored-file tests: HEIC pictures made at test time
  libheif-examples
  # published pictures read back by another program's metadata reader
  libimage-exiftool-perl
  # the vault: a reference Argon2 for the known answer, a Secret Service for the keyring suite
  argon2 gnome-keyring libsecret-tools
  # updates: signatures checked against the reference signer
  minisign
  # page tests: Chromium's headless shell
  chromium-headless-shell
  # page tests of the app page kit: a General MIDI SoundFont, and speech the recognizer hears
  timgm6mb-soundfont espeak-ng
  # emoji and a fixed fallback face, so page screenshots are the same on every machine
  fonts-noto-color-emoji fonts-dejavu-core
)
# Node.js builds the page's bundles (from Debian unless a node with npm is already on the machine).
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
[ "${1:-}" = "--tests" ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

# Installing enabled units of its own: the servers' system units and, for every login, user units (the keyring
# daemon and its SSH agent socket, say). Whatever this install enabled is disabled again, so the machine starts
# the same services as before this script ran.
enabled_units() {
  local dir
  for dir in /etc/systemd/system/*.wants /etc/systemd/user/*.wants; do
    [ -d "$dir" ] || continue
    find "$dir" -mindepth 1 -maxdepth 1 -printf "${dir#/etc/systemd/} %f\n"
  done | sort -u
}

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# While installing, Debian's policy hook refuses every service start (exit 101), unless the machine has one.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
units_before=$(enabled_units)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
if command -v systemctl >/dev/null; then
  comm -13 <(printf '%s\n' "$units_before") <(enabled_units) | while read -r place unit; do
    case "$place" in
      user/*) "${sudo_cmd[@]}" systemctl --global disable "$unit" >/dev/null 2>&1 || true ;;
      *) "${sudo_cmd[@]}" systemctl disable --now "$unit" >/dev/null 2>&1 || true ;;
    esac
  done
fi
