#!/usr/bin/python3
"""Writes the small checkpoint fixtures of the FreeVC packer tests in the
layouts the published training code saves: a generator checkpoint (state dict
under "model" beside optimizer state), a bare state dict, half/double and
legacy-format variants, and a speaker-encoder checkpoint under "model_state"
and bare. Real checkpoints are hundreds of megabytes; these hold only a few
small tensors under real names and shapes.

Every tensor holds arange(n) / n + id, with the id of its name below, so the
tests can rebuild the expected values. Run with Debian's python3-torch:
    /usr/bin/python3 scripts/make_pack_fixtures.py tests/fixtures/freevc
"""
import collections
import os
import sys

import torch

# name -> (id, shape)
GENERATOR = [
    ("enc_p.pre.bias", 1, [192]),
    ("enc_p.enc.in_layers.0.weight_g", 2, [384, 1, 1]),
    ("flow.flows.2.post.bias", 3, [96]),
    ("flow.flows.2.enc.cond_layer.bias", 4, [1536]),
    ("dec.ups.3.parametrizations.weight.original0", 5, [64, 1, 1]),
    ("dec.ups.3.parametrizations.weight.original1", 6, [64, 32, 4]),
    ("dec.ups.3.bias", 7, [32]),
    ("enc_q.pre.bias", 8, [192]),
    ("enc_q.proj.bias", 9, [384]),
    ("emb_g.weight", 10, [2, 4]),
]
MISMATCHED = ("dec.conv_post.weight", 11, [1, 32, 5])  # the network has [1, 32, 7]
SPEAKER = [
    ("lstm.bias_ih_l0", 21, [1024]),
    ("lstm.bias_hh_l0", 22, [1024]),
    ("linear.bias", 23, [256]),
    ("similarity_weight", 24, [1]),
    ("similarity_bias", 25, [1]),
]


def tensor(ident, shape, dtype=torch.float32):
    count = 1
    for size in shape:
        count *= size
    values = torch.arange(count, dtype=torch.float64) / count + ident
    return values.reshape(shape).to(dtype)


def state_dict(entries, dtypes=None):
    dtypes = dtypes or {}
    return collections.OrderedDict(
        (name, tensor(ident, shape, dtypes.get(name, torch.float32))) for name, ident, shape in entries)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    training_state = {
        "optimizer": {"state": {}, "param_groups": [{"lr": 0.0002, "betas": (0.8, 0.99), "params": [0, 1]}]},
        "learning_rate": 0.0002,
        "iteration": 5,
    }
    torch.save(dict(model=state_dict(GENERATOR + [MISMATCHED]), **training_state), path("generator.pth"))
    torch.save(state_dict(GENERATOR), path("generator_bare.pth"))
    reduced = {"enc_p.pre.bias": torch.float16, "dec.ups.3.parametrizations.weight.original1": torch.float16,
               "flow.flows.2.post.bias": torch.float64}
    torch.save({"model": state_dict(GENERATOR, reduced), "iteration": 5}, path("generator_half.pth"))
    torch.save({"model": state_dict(GENERATOR), "iteration": 5}, path("generator_legacy.pth"),
               _use_new_zipfile_serialization=False)
    torch.save({"model_state": state_dict(SPEAKER), "step": 5805000,
                "optimizer_state": {"state": {}, "param_groups": [{"lr": 0.0001}]}}, path("speaker_encoder.pt"))
    torch.save(state_dict(SPEAKER), path("speaker_encoder_bare.pt"))
    torch.save({"iteration": 5, "learning_rate": 0.0002}, path("no_state_dict.pth"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/freevc")
