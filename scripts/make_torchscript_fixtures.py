#!/usr/bin/python3
"""Writes the TorchScript fixtures of the TorchScript runner tests.

tests/fixtures/torchscript/linear3x2.pt   scripted nn.Linear(3, 2) with fixed weights
tests/fixtures/torchscript/linear3x2_input.f32     its input, 3 little-endian float32
tests/fixtures/torchscript/linear3x2_expected.f32  its output for that input, 2 float32

Run with the interpreter that has torch: /usr/bin/python3 scripts/make_torchscript_fixtures.py
"""
import pathlib
import struct

import torch

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "torchscript"


def write_floats(path, values):
    path.write_bytes(struct.pack("<%df" % len(values), *values))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    linear = torch.nn.Linear(3, 2)
    with torch.no_grad():
        linear.weight.copy_(torch.tensor([[0.5, -1.25, 2.0], [1.5, 0.75, -0.5]]))
        linear.bias.copy_(torch.tensor([0.125, -0.375]))
    # Saved in training mode: the loader must switch it to evaluation.
    scripted = torch.jit.script(linear)
    torch.jit.save(scripted, str(OUT / "linear3x2.pt"))

    inputs = torch.tensor([[0.3, -0.7, 1.1]], dtype=torch.float32)
    with torch.no_grad():
        expected = scripted(inputs)
    write_floats(OUT / "linear3x2_input.f32", inputs.flatten().tolist())
    write_floats(OUT / "linear3x2_expected.f32", expected.flatten().tolist())


if __name__ == "__main__":
    main()
