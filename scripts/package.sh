#!/usr/bin/env bash
# Packages the build as an AppImage, a deb or an rpm package, into dist/ (or OUT-DIR):
#   scripts/package.sh AppImage|deb|rpm [OUT-DIR]
# The program, its PDF helper and the voice engine's libraries are staged under /usr/lib/brelin (with
# /usr/bin/brelin, a desktop entry and the icon), and the staged executable is marked with the package's
# kind: a copy installed from the package then puts its own updates in place, checked against the build's
# release feed and key (BRELIN_UPDATE_FEED_URL and BRELIN_UPDATE_PUBLIC_KEY; without them it has no updater).
# The build folder's own program stays unmarked. The deb needs dpkg-deb, the rpm rpmbuild (Debian package
# "rpm"), the AppImage appimagetool (on PATH, or $APPIMAGETOOL); the AppImage takes GTK and WebKitGTK from
# the system, as the packages do.
# BRELIN_PACKAGE_NO_BUILD=1 packages the build folder as it is instead of building first.
set -euo pipefail
kind=${1:-}
case "$kind" in
  AppImage | deb | rpm) ;;
  *)
    echo "usage: scripts/package.sh AppImage|deb|rpm [OUT-DIR]" >&2
    exit 2
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
out=${2:-$root/dist}
[ "${BRELIN_PACKAGE_NO_BUILD:-}" = 1 ] || bash "$root/scripts/build.sh"

version=$(sed -n 's/.*kAppVersion = "\(.*\)";.*/\1/p' "$build/generated/base/version.hpp")
[ -n "$version" ] || { echo "no version in $build/generated/base/version.hpp: build first" >&2; exit 1; }
files=(brelin brelin-pdf-text libsherpa-onnx-c-api.so libonnxruntime.so web-process/libbrelin_web_process.so)
for f in "${files[@]}"; do
  [ -f "$build/app/$f" ] || { echo "$build/app/$f is missing: build first" >&2; exit 1; }
done
# The libraries the program loads at their first call instead of naming them ("soname path" a line).
lazy=$build/generated/lazy/libraries.txt
[ -f "$lazy" ] || lazy=/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree the package installs, the same for every kind.
stage=$work/stage
mkdir -p "$stage/usr/lib/brelin" "$stage/usr/bin" "$stage/usr/share/applications" \
  "$stage/usr/share/icons/hicolor/scalable/apps"
for f in "${files[@]}"; do
  install -D -m 0755 "$build/app/$f" "$stage/usr/lib/brelin/$f"
done
python3 "$root/scripts/mark-installer-kind.py" "$stage/usr/lib/brelin/brelin" "$kind"
ln -s ../lib/brelin/brelin "$stage/usr/bin/brelin"
install -m 0644 "$root/ui/brand/brelin-mark.svg" "$stage/usr/share/icons/hicolor/scalable/apps/brelin.svg"
cat >"$stage/usr/share/applications/brelin.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Brelin
Comment=Make and use small apps by asking for them
Exec=brelin
Icon=brelin
Categories=Utility;
Terminal=false
DESKTOP

case "$kind" in
  deb)
    arch=$(dpkg --print-architecture)
    # The Debian packages of the libraries that the program and its helpers name (their own dependencies
    # come with those packages); the voice engine's libraries travel in the package itself.
    libs=$({
      for f in "${files[@]}"; do
        needed=$(objdump -p "$stage/usr/lib/brelin/$f" | awk '$1 == "NEEDED" { print $2 }')
        ldd "$stage/usr/lib/brelin/$f" | awk -v needed="$needed" \
          'BEGIN { split(needed, n, "\n"); for (i in n) want[n[i]] = 1 }
           $2 == "=>" && ($1 in want) && $3 ~ /^\// && $3 !~ /\/usr\/lib\/brelin\// { print $3 }'
      done
      # and those it loads at their first call (cmake/lazy_library.cmake), which it does not name.
      awk '{ print $2 }' "$lazy"
    } | sort -u)
    # A merged /usr registers a library under /lib or /usr/lib: both are asked, in one query (each query
    # reads dpkg's whole database), and the names that dpkg knows answer.
    paths=$(for lib in $libs; do
      echo "$lib"
      if [[ $lib == /usr/* ]]; then echo "${lib#/usr}"; else echo "/usr$lib"; fi
    done)
    # shellcheck disable=SC2086
    depends=$({ dpkg-query -S $paths 2>/dev/null || true; } | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g')
    [ -n "$depends" ] || { echo "no Debian package holds the program's libraries" >&2; exit 1; }
    mkdir -p "$stage/DEBIAN"
    cat >"$stage/DEBIAN/control" <<CONTROL
Package: brelin
Version: $version
Architecture: $arch
Maintainer: Brelin <brelin@localhost>
Depends: $depends
Section: utils
Priority: optional
Description: desktop assistant for small single-page apps
 Make and use small web apps by asking for them in plain words.
CONTROL
    dpkg-deb --root-owner-group -Z"${BRELIN_DEB_COMPRESSION:-xz}" --build "$stage" \
      "$out/brelin_${version}_${arch}.deb" >/dev/null
    echo "$out/brelin_${version}_${arch}.deb"
    ;;
  rpm)
    command -v rpmbuild >/dev/null || { echo "rpmbuild is needed (Debian package rpm)" >&2; exit 1; }
    cat >"$work/brelin.spec" <<SPEC
Name: brelin
Version: $version
Release: 1
Summary: Desktop assistant for small single-page apps
License: Proprietary
$(awk '{ print "Requires: " $1 "()(64bit)" }' "$lazy")
%global debug_package %{nil}
%description
Make and use small web apps by asking for them in plain words.
%install
cp -a "$stage/." "%{buildroot}/"
%files
/usr/lib/brelin
/usr/bin/brelin
/usr/share/applications/brelin.desktop
/usr/share/icons/hicolor/scalable/apps/brelin.svg
SPEC
    rpmbuild --quiet --define "_topdir $work/rpm" --define "_rpmdir $out" \
      --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" -bb "$work/brelin.spec"
    ls "$out"/brelin-"$version"-1.*.rpm
    ;;
  AppImage)
    tool=${APPIMAGETOOL:-appimagetool}
    command -v "$tool" >/dev/null || { echo "appimagetool is needed to make an AppImage (set APPIMAGETOOL)" >&2; exit 1; }
    appdir=$work/Brelin.AppDir
    cp -a "$stage" "$appdir"
    cp "$stage/usr/share/applications/brelin.desktop" "$appdir/brelin.desktop"
    cp "$stage/usr/share/icons/hicolor/scalable/apps/brelin.svg" "$appdir/brelin.svg"
    cat >"$appdir/AppRun" <<'APPRUN'
#!/bin/sh
exec "$(dirname "$(readlink -f "$0")")/usr/lib/brelin/brelin" "$@"
APPRUN
    chmod 0755 "$appdir/AppRun"
    machine=$(uname -m)
    ARCH=$machine "$tool" --no-appstream "$appdir" "$out/Brelin-$version-$machine.AppImage" >/dev/null
    echo "$out/Brelin-$version-$machine.AppImage"
    ;;
esac
