#!/bin/sh
# Creates the project's Python virtual environment VENV (default .venv) with
# Debian's python3 and installs the pinned PyTorch into it.
# Idempotent: prints nothing and changes nothing when the pin is installed.
set -eu

VENV=${1:-.venv}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REQUIREMENTS=$ROOT/scripts/requirements-torch.txt
PIN=$(sed -n 's/^torch==//p' "$REQUIREMENTS")

if [ -x "$VENV/bin/python" ] &&
    [ "$("$VENV/bin/python" -c 'import torch; print(torch.__version__.split("+")[0])' 2>/dev/null)" = "$PIN" ] &&
    "$VENV/bin/python" -c 'import numpy, huggingface_hub' 2>/dev/null; then
    exit 0
fi
if [ ! -x "$VENV/bin/python" ]; then
    echo "Creating the virtual environment $VENV"
    /usr/bin/python3 -m venv "$VENV"
fi
echo "Installing PyTorch $PIN into $VENV (the wheel and its CUDA libraries are about 3 GB)"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS"
