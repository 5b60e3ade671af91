#!/bin/sh
# Takes docs/editor.png: the editor of the real client under Xvfb, as the editor journey of the
# end-to-end tests leaves it just before saving (a note turned into a checklist, a colour and
# labels chosen). Needs what the end-to-end tests need. BUILD_DIR picks the build directory
# (default: build).
set -eu
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="${1:-docs/editor.png}"

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target larkpad larkpad-service >/dev/null
dbus-run-session -- /usr/bin/python3 tests/e2e/e2e_editor.py "$build/app/larkpad" \
  "$build/service/larkpad-service" --shot "$(pwd)/$out"
echo "saved $out"
