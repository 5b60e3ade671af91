#!/bin/sh
# A throwaway PostgreSQL 15 cluster for the tests.
#   pg-cluster.sh start DIR   makes the cluster in DIR (first time), starts it on a free
#                             loopback port, writes the port to DIR/port and prints it
#   pg-cluster.sh stop DIR    stops it and removes DIR
#   pg-cluster.sh halt DIR    stops it and keeps it: start starts it again on its port
# Trust authentication, superuser "larkpad", TCP on 127.0.0.1 only, Unix socket in DIR. The
# server refuses to run as root: as root it runs as the "postgres" user.
set -eu

bin=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|halt DIR" >&2
  exit 2
fi

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

case "$command" in
start)
  if [ ! -x "$bin/initdb" ]; then
    echo "$0: PostgreSQL 15 is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir"
  sockets=$dir
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$dir"
    # A build folder that the server's user cannot reach (under /root, say): the cluster
    # lives in a folder of its own under /tmp, DIR/data leads there.
    if [ ! -e "$dir/data" ] && ! runuser -u postgres -- test -w "$dir"; then
      elsewhere=$(mktemp -d /tmp/larkpad-pg.XXXXXX)
      chown postgres "$elsewhere"
      ln -s "$elsewhere/data" "$dir/data"
    fi
  fi
  # The server itself is given the real path: it may not be able to pass through DIR.
  data=$dir/data
  [ -L "$data" ] && data=$(readlink "$data") && sockets=$(dirname "$data")
  if [ -f "$data/postmaster.pid" ] && as_server "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    cat "$dir/port"
    exit 0
  fi
  if [ ! -f "$data/PG_VERSION" ]; then
    as_server "$bin/initdb" -D "$data" -A trust -U larkpad -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  # A Unix socket path has room for about 100 bytes: a deep DIR gets TCP only.
  [ ${#sockets} -gt 80 ] && sockets=""
  # The port is free when picked; another process may take it before the server binds it.
  # A cluster started before comes back on its own port.
  for attempt in 1 2 3 4 5; do
    if [ "$attempt" -eq 1 ] && [ -f "$dir/port" ]; then
      port=$(cat "$dir/port")
    else
      port=$(free_port)
    fi
    if as_server "$bin/pg_ctl" -D "$data" -l "$(dirname "$data")/server.log" -w -t 60 \
        -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories='$sockets' -c fsync=off -c max_connections=200" \
        start >/dev/null; then
      echo "$port" >"$dir/port.tmp" && mv "$dir/port.tmp" "$dir/port"
      echo "$port"
      exit 0
    fi
  done
  echo "$0: the server did not start; its log:" >&2
  tail -n 20 "$(dirname "$data")/server.log" >&2 || true
  exit 1
  ;;
stop | halt)
  data=$dir/data
  [ -L "$data" ] && data=$(readlink "$data")
  if [ -d "$data" ]; then
    as_server "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  if [ "$command" = stop ]; then
    [ -L "$dir/data" ] && rm -rf "$(dirname "$(readlink "$dir/data")")"
    rm -rf "$dir"
  fi
  ;;
*)
  echo "usage: $0 start|stop|halt DIR" >&2
  exit 2
  ;;
esac
