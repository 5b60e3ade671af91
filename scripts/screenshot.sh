#!/bin/sh
# Takes docs/board.png: the real client under Xvfb, signed in through its own dialog to a fresh
# local service holding the demo notes. Needs xvfb, xdotool, imagemagick, dbus, gnome-keyring
# and fonts for the demo texts (fonts-dejavu-core, fonts-noto-color-emoji, and a CJK font such
# as fonts-wqy-microhei). BUILD_DIR picks the build directory (default: build); ACCENT (say
# "#0F8F8F") starts the client with that accent already picked.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build="${BUILD_DIR:-build}"
out="${1:-docs/board.png}"

fc-list :lang=ja | grep -q . ||
  echo "warning: no CJK font installed; the demo's Japanese text will show as boxes" >&2

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target larkpad larkpad-service >/dev/null

work=$(mktemp -d)
service=""
xvfb=""
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/service/larkpad-service" make-demo --db "$work/notes.db" >"$work/demo.txt"
email=$(sed -n 's/^email: //p' "$work/demo.txt")
password=$(sed -n 's/^password: //p' "$work/demo.txt")

"$build/service/larkpad-service" serve --db "$work/notes.db" --listen 127.0.0.1:0 \
  >"$work/service.log" 2>&1 &
service=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the notes service did not start" >&2; exit 1; }

display=":$((90 + $$ % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do
  DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.1
done

# A fresh home, and a private D-Bus session with an unlocked, empty keyring: the client finds
# no stored token and opens its sign-in dialog.
mkdir -p "$work/home"
if [ -n "${ACCENT:-}" ]; then
  mkdir -p "$work/home/.config/Tesselo"
  printf '[General]\naccent=%s\n' "$ACCENT" >"$work/home/.config/Tesselo/Notes.conf"
fi
export HOME="$work/home" XDG_RUNTIME_DIR="$work/home" DISPLAY="$display" QT_QPA_PLATFORM=xcb
export TESSELO_API="http://127.0.0.1:$port" EMAIL="$email" PASSWORD="$password"
export SHOT="$root/$out" CLIENT="$root/$build/app/larkpad"
dbus-run-session -- sh -c '
  set -eu
  printf %s keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$CLIENT" >"$HOME/client.log" 2>&1 &
  client=$!
  dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "^Sign in - Larkpad$" | head -n 1)
  [ -n "$dialog" ] || { echo "no sign-in dialog" >&2; cat "$HOME/client.log" >&2; exit 1; }
  xdotool windowfocus --sync "$dialog"
  sleep 0.5
  xdotool type --delay 20 "$EMAIL"
  xdotool key Tab
  xdotool type --delay 20 "$PASSWORD"
  xdotool key Return
  board=$(timeout 30 xdotool search --sync --onlyvisible --name "^Larkpad$" | head -n 1)
  [ -n "$board" ] || { echo "no board after sign-in" >&2; cat "$HOME/client.log" >&2; exit 1; }
  xdotool mousemove 5 795
  sleep 2
  /usr/bin/import -window "$board" "$SHOT"
  kill "$client"
'
echo "saved $out"
