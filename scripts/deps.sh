#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again: when everything is
# present it only checks and returns in about a second.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  # core and store
  libsqlite3-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libhowardhinnant-date-dev libicu-dev libsodium-dev uuid-dev libre2-dev libpcre2-dev libtomlplusplus-dev libidn2-dev
  libbrotli-dev libarchive-dev
  # mail: MIME messages and HTML parsing; the mail suites run a real IMAP server and an SMTP sink
  libgmime-3.0-dev libgumbo-dev dovecot-imapd python3-aiosmtpd
  # the database connectors: PostgreSQL's client library, and a server for the tests
  libpq-dev postgresql openssl
  # SQL Server over TDS: FreeTDS's db-lib
  freetds-dev
  # stored files: pictures (libvips with libheif; BMP and ICO through gdk-pixbuf), ZIP, document XML, PDF text
  libvips-dev libheif-dev libgdk-pixbuf-2.0-dev libzip-dev libxml2-dev libpoppler-cpp-dev
  # spreadsheets of the Excel 97-2003 format
  libfreexl-dev
  # MIDI ports (RtMidi over ALSA; the tests fall back to a JACK server without a sequencer)
  librtmidi-dev jackd2
  # the launch-ceremony page's soundtrack, rendered from its score and encoded at build time
  sox lame
  # WebKitGTK plays it through GStreamer (MP3 parsing and decoding)
  gstreamer1.0-plugins-good
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev xvfb xauth dbus-x11
  # the whole-road test types through the X server, as a person does
  xdotool
  # desktop widgets under a real window manager; launchers checked by the desktop's own validator
  openbox desktop-file-utils
  # fixtures of the speech tests: voice archives and tiny ONNX models made at test time
  bzip2 python3-onnx
  # phonemes of Piper voices (the speech tests speak with espeak-ng and resample with sox, both below)
  libespeak-ng-dev
  # fixtures of the stored-file tests: HEIC pictures made at test time
  libheif-examples
  # the vault: a reference Argon2 for the known answer, a Secret Service for the keyring suite
  argon2 gnome-keyring libsecret-tools
  # updates: signatures checked against the reference signer
  minisign
  # page tests (Node.js comes from Debian unless a node with npm is already on the machine)
  chromium
  # page tests of the app page kit: a General MIDI SoundFont, and speech the recognizer hears
  timgm6mb-soundfont espeak-ng
  # emoji and a fixed fallback face, so page screenshots are the same on every machine
  fonts-noto-color-emoji fonts-dejavu-core
)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
