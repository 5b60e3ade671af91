#!/bin/sh
# Takes docs/account-menu.png: the open account menu of the real client under Xvfb, signed in
# to a fresh local service with the demo account. Needs what scripts/screenshot.sh needs, and
# python3-pyatspi with at-spi2-core. BUILD_DIR picks the build directory (default: build).
set -eu
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="${1:-docs/account-menu.png}"

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target larkpad larkpad-service >/dev/null
dbus-run-session -- /usr/bin/python3 scripts/account_menu_shot.py \
  "$build/app/larkpad" "$build/service/larkpad-service" "$out" 2>/dev/null
