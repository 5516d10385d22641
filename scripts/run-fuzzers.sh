#!/bin/sh
# Runs every fuzz target built in BUILD_DIR for SECONDS each, starting from a
# scratch copy of its committed seed corpus (new inputs stay out of the tree).
# Fails on the first crash; the crashing input is kept in BUILD_DIR/crashes.
set -eu
BUILD_DIR=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$BUILD_DIR/crashes"
for target in $(cat "$BUILD_DIR/fuzz_targets.txt"); do
    name=${target#fuzz_}
    work="$BUILD_DIR/corpus-work/$name"
    rm -rf "$work" && mkdir -p "$work"
    if [ -d "$ROOT/tests/fuzz/corpus/$name" ]; then
        cp -r "$ROOT/tests/fuzz/corpus/$name/." "$work/"
    fi
    echo "== $target: ${SECONDS_EACH}s"
    "$BUILD_DIR/$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -timeout=30 \
        -artifact_prefix="$BUILD_DIR/crashes/$name-" -print_final_stats=1 "$work"
done
echo "fuzz: every target ran ${SECONDS_EACH}s without a crash"
