#!/bin/sh
# Demonstration: two utterances in two different synthetic voices, the first
# converted into the voice of the second. Uses the trained weights in models/
# when present, else untrained test models (made once into models/test).
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -eu

BUILD_DIR=${1:-build}
case $BUILD_DIR in
    /*) ;;
    *) BUILD_DIR=$(pwd)/$BUILD_DIR ;;
esac
TOOL=$BUILD_DIR/timbre
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

if [ ! -x "$TOOL" ]; then
    echo "demo: no timbre tool at $TOOL; build first (make build)" >&2
    exit 1
fi
if ! command -v espeak-ng >/dev/null 2>&1; then
    echo "demo: espeak-ng is needed to synthesise the two voices (apt-get install espeak-ng)" >&2
    exit 1
fi
echo "$("$TOOL" --version)"

mkdir -p out
SOURCE=out/demo-source.wav
TARGET=out/demo-target.wav
OUTPUT=out/demo-converted.wav
LOG=out/demo-convert.log

# Two voices: the default American English male, and a female British variant.
# espeak-ng writes 22050 Hz; the converter brings every input to 16 kHz itself.
espeak-ng -v en-us -s 150 -w "$SOURCE" "The quick brown fox jumps over the lazy dog, and then it runs away."
espeak-ng -v en-gb+f4 -s 160 -w "$TARGET" "She sells sea shells by the sea shore, every single summer morning."
echo "source utterance ($SOURCE): espeak-ng voice en-us"
echo "target voice     ($TARGET): espeak-ng voice en-gb+f4"

if [ -f models/wavlm-large.pt ] && [ -f models/freevc-24k.manifest ]; then
    WAVLM=models/wavlm-large.pt
    FREEVC=models/freevc-24k.manifest
    echo "weights: trained (models/wavlm-large.pt, models/freevc-24k.manifest)"
else
    WAVLM=models/test/wavlm-test.pt
    FREEVC=models/test/freevc-test.manifest
    if [ ! -f "$WAVLM" ] || [ ! -f "$FREEVC" ]; then
        echo "making untrained test models in models/test (once; about 1.4 GB)"
        "$TOOL" make-test-models models/test
    fi
    echo "weights: UNTRAINED test models from models/test."
    echo "  No trained weights were found (models/wavlm-large.pt and models/freevc-24k.manifest; see README.md)."
    echo "  Untrained weights run the whole conversion but produce no speech: expect noise, not a voice."
fi

echo "converting (library messages go to $LOG) ..."
if ! "$TOOL" convert "$SOURCE" "$TARGET" "$OUTPUT" --model "$FREEVC" --wavlm "$WAVLM" 2>"$LOG" >out/demo-convert.txt; then
    cat out/demo-convert.txt
    tail -n 20 "$LOG" >&2
    echo "demo: conversion failed (full log in $LOG)" >&2
    exit 1
fi
cat out/demo-convert.txt
rm -f out/demo-convert.txt
echo "converted voice: $ROOT/$OUTPUT"
