#!/bin/sh
# Creates the project's Python virtual environment VENV (default .venv) with
# Debian's python3 and installs the pinned PyTorch into it, and the tests'
# reference library (requirements-test.txt).
# Idempotent: prints nothing and changes nothing when the pins are installed.
set -eu

VENV=${1:-.venv}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REQUIREMENTS=$ROOT/scripts/requirements-torch.txt
TEST_REQUIREMENTS=$ROOT/scripts/requirements-test.txt
PIN=$(sed -n 's/^torch==//p' "$REQUIREMENTS")
TEST_PIN=$(sed -n 's/^transformers==//p' "$TEST_REQUIREMENTS")

if [ -x "$VENV/bin/python" ] &&
    [ "$("$VENV/bin/python" -c 'import torch; print(torch.__version__.split("+")[0])' 2>/dev/null)" = "$PIN" ] &&
    "$VENV/bin/python" -c 'import numpy, huggingface_hub' 2>/dev/null; then
    if [ "$("$VENV/bin/python" -c 'import transformers; print(transformers.__version__)' 2>/dev/null)" != "$TEST_PIN" ]; then
        echo "Installing transformers $TEST_PIN into $VENV (test-only)"
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$TEST_REQUIREMENTS"
    fi
    exit 0
fi
if [ ! -x "$VENV/bin/python" ]; then
    echo "Creating the virtual environment $VENV"
    /usr/bin/python3 -m venv "$VENV"
fi
echo "Installing PyTorch $PIN into $VENV (the wheel and its CUDA libraries are about 3 GB)"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$TEST_REQUIREMENTS"
