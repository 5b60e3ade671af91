#!/bin/sh
# Installs what is missing, builds, starts the local notes service with the demo account and
# runs the client against it. The service stops when the client ends.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target larkpad larkpad-service

data="${XDG_DATA_HOME:-$HOME/.local/share}/larkpad-demo"
mkdir -p "$data/downloads"
chmod 700 "$data"

# The demo account is made once and its e-mail and password kept beside the database, readable
# by this user only: setting a new password would sign the client out of its stored session.
if [ ! -f "$data/notes.db" ] || [ ! -s "$data/demo.txt" ]; then
  (umask 077 && build/service/larkpad-service make-demo --db "$data/notes.db" >"$data/demo.txt")
fi
echo
echo "Sign in with the demo account:"
cat "$data/demo.txt"
echo

log="$data/service.log"
build/service/larkpad-service serve --db "$data/notes.db" --listen 127.0.0.1:0 \
  --downloads "$data/downloads" >"$log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT INT TERM

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 $service 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the notes service did not start" >&2; cat "$log"; exit 1; }
echo "Notes service on http://127.0.0.1:$port (log: $log)"

TESSELO_API="http://127.0.0.1:$port" build/app/larkpad "$@"
