#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so the
# credential store tests talk to a real Secret Service without touching the user's own.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export LARKPAD_TEST_KEYRING=1
exec dbus-run-session -- sh -c 'printf %s test-keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
