#!/bin/sh
# Runs a command inside a private D-Bus session where the Secret Service's name is owned by a
# process that never answers: the case of a store that hangs.
set -eu
export LARKPAD_TEST_SILENT_STORE=1
exec dbus-run-session -- sh -c '
  /usr/bin/python3 -c "
import dbus, sys, time
bus = dbus.SessionBus()
bus.request_name(\"org.freedesktop.secrets\")
print(\"ready\", flush=True)
time.sleep(600)
" > "${TMPDIR:-/tmp}/silent-store.$$" &
  owner=$!
  for i in $(seq 50); do grep -q ready "${TMPDIR:-/tmp}/silent-store.$$" 2>/dev/null && break; sleep 0.1; done
  rm -f "${TMPDIR:-/tmp}/silent-store.$$"
  "$@"; status=$?
  kill $owner 2>/dev/null
  exit $status' sh "$@"
