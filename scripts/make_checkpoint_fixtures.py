#!/usr/bin/python3
"""Writes the checkpoint reader's fixtures with the framework's own save
function, and beside them expected.txt: one line per tensor,
"<file> <name> <dtype> <sizes> <values...>", sizes comma-separated ("-" for a
scalar), values as float32 in row-major order.

Run with Debian's python3-torch: /usr/bin/python3 scripts/make_checkpoint_fixtures.py
"""
import argparse
import os
import sys

import torch

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "checkpoint")

CFG = {
    "name": "tiny",
    "layers": [4, 3],
    "rate": 0.5,
    "use_bias": True,
    "extra": None,
    "nested": {"depth": 2, "tags": ["a", "b"], "scale": -1.25},
}


def tiny_module():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.LayerNorm(3), torch.nn.Conv1d(3, 2, 2))


def flat(obj, prefix=""):
    """(dotted name, tensor) for every tensor in nested dicts."""
    for key, value in obj.items():
        name = prefix + str(key)
        if isinstance(value, dict):
            yield from flat(value, name + ".")
        elif isinstance(value, torch.Tensor):
            yield name, value


def expected_lines(file_name, obj):
    for name, tensor in flat(obj):
        sizes = ",".join(str(s) for s in tensor.shape) or "-"
        values = tensor.detach().to(torch.float32).reshape(-1).tolist()
        dtype = str(tensor.dtype).replace("torch.", "")
        yield " ".join([file_name, name, dtype, sizes] + ["%.9g" % v for v in values])


def main():
    os.makedirs(OUT, exist_ok=True)
    state = tiny_module().state_dict()
    assert hasattr(state, "_metadata")
    main_obj = {"cfg": CFG, "model": state}

    torch.manual_seed(1)
    base = torch.randn(12)
    cases = {
        "main.pt": (main_obj, {}),
        "main_legacy.pt": (main_obj, {"_use_new_zipfile_serialization": False}),
        "protocol4.pt": (main_obj, {"pickle_protocol": 4}),
        "plain_dict.pt": ({"weight": torch.randn(2, 3), "param": torch.nn.Parameter(torch.randn(3)),
                           "count": torch.tensor([1, -2, 3], dtype=torch.int64)}, {}),
        "one_entry.pt": ({"only": torch.randn(5)}, {}),
        "dtypes.pt": ({"half": torch.randn(2, 3).to(torch.float16), "double": torch.randn(3, 2, dtype=torch.float64),
                       "bfloat16": torch.randn(4).to(torch.bfloat16)}, {}),
        "shared.pt": ({"first": base[0:4], "second": base[5:11].view(2, 3)}, {}),
        "shared_legacy.pt": ({"first": base[0:4], "second": base[5:11].view(2, 3)},
                             {"_use_new_zipfile_serialization": False}),
        # More than 1000 items: the pickler writes APPENDS / SETITEMS in batches.
        "batched.pt": ({"numbers": list(range(2500)), "table": {str(i): i * 2 for i in range(2500)}}, {}),
        # Objects the reader does not interpret, beside plain values of every kind.
        "objects.pt": ({"args": argparse.Namespace(lr=0.1, name="x"), "tags": {"a"}, "big": 2**70,
                        "blob": b"\x00\x01", "pair": (1, "two"), "neg": -5, "wide": 2**40,
                        "w": torch.ones(2)}, {}),
        "transposed.pt": ({"t": torch.randn(3, 4).t(), "strided": torch.randn(4, 6)[:, ::2]}, {}),
    }
    lines = []
    for file_name, (obj, options) in cases.items():
        torch.save(obj, os.path.join(OUT, file_name), **options)
        lines.extend(expected_lines(file_name, obj))
    assert not cases["transposed.pt"][0]["t"].is_contiguous()

    with open(os.path.join(OUT, "main.pt"), "rb") as f:
        data = f.read()
    with open(os.path.join(OUT, "truncated.pt"), "wb") as f:
        f.write(data[: len(data) // 2])

    with open(os.path.join(OUT, "expected.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", len(cases) + 1, "checkpoints and", len(lines), "expected tensors to", OUT, file=sys.stderr)


if __name__ == "__main__":
    main()
