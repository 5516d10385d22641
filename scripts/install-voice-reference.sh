#!/bin/sh
# Installs, for the trained-weights test of the speaker encoder only, the
# resemblyzer package (its network and bundled pretrained.pt) and librosa into
# the Python test environment VENV (a venv with the system's site packages):
# PyTorch, SciPy, Numba and librosa's other needs from Debian, then from PyPI
# what Debian lacks, NumPy held at Debian's version so that the package's own
# tests keep the NumPy they run with. The test itself runs resemblyzer in a
# process of its own, away from the library's libtorch.
# Idempotent: prints nothing and changes nothing when both import.
set -eu

VENV=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh" espeak-ng python3-torch python3-numpy python3-scipy python3-numba python3-sklearn \
    python3-soundfile python3-audioread python3-pooch python3-decorator python3-joblib python3-msgpack \
    python3-lazy-loader python3-typing-extensions

if "$VENV/bin/python" -c 'import resemblyzer, librosa' 2>/dev/null; then
    exit 0
fi
echo "Installing resemblyzer and librosa into $VENV (for the speaker encoder's trained-weights test)"
CONSTRAINTS=$(mktemp)
trap 'rm -f "$CONSTRAINTS"' EXIT
"$VENV/bin/python" -c 'import numpy; print("numpy==" + numpy.__version__)' > "$CONSTRAINTS"
PIP="$VENV/bin/python -m pip install -q --disable-pip-version-check -c $CONSTRAINTS"
$PIP librosa==0.10.2.post1 webrtcvad-wheels==2.0.14.post1
# Its metadata asks for the webrtcvad source distribution and the typing
# backport; webrtcvad-wheels is the same module, built.
$PIP --no-deps resemblyzer==0.1.4
"$VENV/bin/python" -c 'import resemblyzer, librosa'
