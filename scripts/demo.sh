#!/bin/sh
# The main job: a short demonstration of what the library does.
set -eu
BUILD_DIR=${1:-build}
echo "timbre $("$BUILD_DIR"/timbre --version)"
