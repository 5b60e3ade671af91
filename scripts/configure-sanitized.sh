#!/bin/sh
# Configures BUILD_DIR (default build-asan) for the sanitizer tests and the fuzz targets: clang,
# a Debug build (Qt's own assertions run) at -O1, AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage on every file, no benchmarks.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B "${1:-build-asan}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DLARKPAD_FUZZ=ON -DLARKPAD_BENCHMARKS=OFF
