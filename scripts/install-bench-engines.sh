#!/bin/sh
# Installs the inference engines the bench compares against (ONNX Runtime,
# OpenVINO, and the ONNX exporter's packages) from PyPI into a folder of their
# own, DIR, with the pip of PYTHON: the shared venv stays as it is. Idempotent.
#   scripts/install-bench-engines.sh PYTHON DIR
set -eu

python=$1
dir=$2
packages="onnx==1.24.0 onnxscript==0.7.2 onnxruntime==1.32.0 openvino==2026.5.1"
stamp="$dir/.installed"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ] && exit 0

echo "Installing into $dir: $packages"
rm -rf "$dir.partial"
# shellcheck disable=SC2086
"$python" -m pip install --quiet --target "$dir.partial" $packages
echo "$packages" > "$dir.partial/.installed"
rm -rf "$dir"
mv "$dir.partial" "$dir"
