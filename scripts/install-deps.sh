#!/bin/sh
# Installs the Debian 12 packages that building, running and testing Larkpad need, when some
# are missing. Run as root (or with sudo available).
set -eu

packages="
  cmake g++ make pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libmicrohttpd-dev
  libqt6sql6-sqlite libqt6sql6-psql libpq-dev postgresql-15 qtkeychain-qt6-dev libsodium-dev libgl-dev
  qt6-qpa-plugins libqt6svg6
  dpkg-dev file desktop-file-utils appstream
  dbus dbus-x11 gnome-keyring libsecret-tools python3-dbus faketime
  xvfb xauth xdotool imagemagick x11-apps x11-utils at-spi2-core python3-pyatspi
  fonts-dejavu-core fonts-noto-color-emoji fonts-wqy-microhei
  clang libclang-rt-14-dev llvm-14 libasan8 libubsan1
"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing:$missing"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
