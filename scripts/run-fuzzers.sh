#!/bin/sh
# Runs every fuzz target built in BUILD_DIR for SECONDS each, starting from a
# scratch copy of its committed seed corpus (new inputs stay out of the tree).
# Fails on the first crash; the crashing input is kept in BUILD_DIR/crashes.
# Leaks that lie inside libtorch are suppressed by tests/fuzz/lsan.supp; the
# slow unwinder gives their stacks libtorch's own frames for it to match
# (libtorch is built without frame pointers).
set -eu
BUILD_DIR=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Undefined behaviour ends the run like any other crash.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$BUILD_DIR/crashes"
for target in $(cat "$BUILD_DIR/fuzz_targets.txt"); do
    name=${target#fuzz_}
    work="$BUILD_DIR/corpus-work/$name"
    rm -rf "$work" && mkdir -p "$work"
    if [ -d "$ROOT/tests/fuzz/corpus/$name" ]; then
        cp -r "$ROOT/tests/fuzz/corpus/$name/." "$work/"
    fi
    echo "== $target: ${SECONDS_EACH}s"
    "$BUILD_DIR/tests/fuzz/$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -timeout=30 \
        -artifact_prefix="$BUILD_DIR/crashes/$name-" -print_final_stats=1 "$work"
done
echo "fuzz: every target ran ${SECONDS_EACH}s without a crash"
