#!/bin/sh
# Installs what is missing, builds everything and runs every test: the normal build and its
# tests, the package checks, the whole suite again under the sanitizers, and the fuzz runs.
# Each step says how long it took.
set -eu
cd "$(dirname "$0")/.."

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
