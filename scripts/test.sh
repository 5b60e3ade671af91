#!/bin/sh
# Installs what is missing, builds everything and runs every test: the normal build and its
# tests, the package checks, the whole suite again under the sanitizers, and the fuzz runs.
# Each step says how long it took.
set -eu
cd "$(dirname "$0")/.."

# ctest stops the PostgreSQL server it started for the service tests; a run cut short here
# (Ctrl-C, a time-out of CI) must not leave one behind.
stop_postgres() {
  for dir in build/postgres "${SANITIZE_BUILD_DIR:-build-asan}/postgres"; do
    [ -d "$dir" ] && scripts/pg-cluster.sh stop "$dir"
  done
  return 0
}
trap stop_postgres EXIT
trap 'exit 130' INT TERM

step() {
  started=$(date +%s)
  "$@"
  echo "== $* took $(($(date +%s) - started)) s"
}

step scripts/install-deps.sh
step cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step cmake --build build -j"$(nproc)"
step ctest --test-dir build --output-on-failure -j2 --timeout 300
step scripts/test-package.sh
step scripts/test-sanitizers.sh
step scripts/fuzz.sh 30
