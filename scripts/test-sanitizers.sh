#!/bin/sh
# Builds the program, the service and every test with AddressSanitizer and
# UndefinedBehaviorSanitizer in a Debug build (so Qt's own assertions run too) and runs the whole
# test suite on it. Any sanitizer report fails the run, also one from a process whose exit
# status no test looks at (the client of an end-to-end journey, a service started by a test):
# every report goes to a file, and the run fails when there is one.
#
# It is the same build as the fuzz targets' (clang, every file instrumented for both), so the
# test command compiles the sources once for the two steps; scripts/fuzz.sh then only links.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${SANITIZE_BUILD_DIR:-build-asan}

scripts/configure-sanitized.sh "$build"
cmake --build "$build" -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# A smaller quarantine than the default 256 MB: freed memory kept back for use-after-free
# checks counts as resident, and the service's tests bound what it may hold.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:quarantine_size_mb=32:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"

# The service tests' PostgreSQL runs (service_*_postgres) are left to the normal build: under
# the sanitizers they would add about five minutes for code that is the same on both stores
# but for the SQL it sends.
#
# The clock journey runs its client under libfaketime, which is preloaded and cannot come
# before the sanitizers' runtime; the kill rounds and the two live clients repeat, in a real
# window, paths the sanitized units and the other journeys already run, and would add minutes.
# The attack rows time their crowds of connections against deadlines that the sanitized
# service, several times slower, can miss on two shared cores; they run in the normal build.
status=0
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 \
    -E '^(service_.*_postgres|service_attacks_sqlite|e2e_two_offline_clock|e2e_offline_kill|e2e_live)$' ||
    status=$?
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "=== sanitizer report $(basename "$report")"
    cat "$report"
    status=1
done
exit "$status"
