#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang and runs each for SECONDS (default 30), two
# at a time, starting from its corpus in fuzz/corpus/TARGET. Any crash, leak, hang or
# sanitizer report fails the run; the input that caused it is kept in build-asan/fuzz-artifacts.
# Inputs found on the way go to a scratch directory, so the corpus in the tree stays as it is.
# Each target's line gives the inputs it ran and how many a second.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 3600 fuzz_note_list
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
build=${SANITIZE_BUILD_DIR:-build-asan}

scripts/configure-sanitized.sh "$build"
cmake --build "$build" --target fuzzers -j"$(nproc)"

targets=${*:-$(cd fuzz/corpus && ls)}
artifacts="$root/$build/fuzz-artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
# A 16 MB quarantine instead of 256 MB: a target that fills widgets for every input otherwise
# spends most of its time faulting in fresh pages for the freed memory held back (about four
# times fewer inputs a second); a use after free within an input, and well beyond, is still caught.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:quarantine_size_mb=16"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export FUZZ_BIN="$root/$build/fuzz" FUZZ_SECONDS="$seconds" FUZZ_WORK="$work" FUZZ_ARTIFACTS="$artifacts"

# One target: its log is shown only when it fails.
run_one='
    target=$1
    mkdir -p "$FUZZ_WORK/$target"
    if "$FUZZ_BIN/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
            -max_len=8192 -print_final_stats=1 -artifact_prefix="$FUZZ_ARTIFACTS/$target-" \
            -dict=fuzz/json.dict "$FUZZ_WORK/$target" "fuzz/corpus/$target" >"$FUZZ_WORK/$target.log" 2>&1; then
        figure() { grep -m1 "stat::$1" "$FUZZ_WORK/$target.log" | sed "s/.*: *//"; }
        echo "$target: $(figure number_of_executed_units) runs, $(figure average_exec_per_sec) inputs/s, no findings"
    else
        echo "=== $target failed:"
        tail -n 80 "$FUZZ_WORK/$target.log"
        exit 1
    fi'
printf '%s\n' $targets | xargs -P 2 -I TARGET sh -c "$run_one" sh TARGET
