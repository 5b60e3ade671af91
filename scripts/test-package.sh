#!/bin/sh
# Builds the Debian package from an existing build and checks it as a desktop meets it: the
# menu entry and the software-centre metadata validate, the package holds every file, and once
# installed both programs run from their installed paths. The package is removed afterwards.
# BUILD_DIR picks the build directory (default: build).
set -eu
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

desktop-file-validate packaging/com.tesselo.Larkpad.desktop
appstreamcli validate --no-net packaging/com.tesselo.Larkpad.metainfo.xml

rm -f "$build"/larkpad_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/larkpad_*.deb)
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/larkpad usr/bin/larkpad-service \
  usr/share/applications/com.tesselo.Larkpad.desktop \
  usr/share/icons/hicolor/scalable/apps/com.tesselo.Larkpad.svg \
  usr/share/metainfo/com.tesselo.Larkpad.metainfo.xml; do
  echo "$contents" | grep -q " \./$file\$" || { echo "not in the package: $file" >&2; exit 1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
for dependency in libqt6widgets6 libqt6keychain1 qt6-qpa-plugins libqt6sql6-sqlite; do
  echo "$depends" | grep -q "$dependency" || { echo "no dependency on $dependency" >&2; exit 1; }
done

$sudo dpkg -i "$deb" >/dev/null
trap '$sudo dpkg -r larkpad >/dev/null' EXIT
env -u DISPLAY /usr/bin/larkpad --version
env -u DISPLAY /usr/bin/larkpad-service --version
echo "package checked: $deb"
