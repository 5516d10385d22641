#!/usr/bin/python3
"""Writes tests/fixtures/wavlm/post_extract_bias.pt: a WavLM-style checkpoint
saved by Python, {"cfg": {...}, "model": state_dict}, whose state dict (with
its _metadata, as Module.state_dict() makes it) holds only the input
projection's bias, stored as float16. Value d of the bias is (d % 16 - 8) / 8,
exact in both float16 and float32."""
import collections
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "fixtures", "wavlm", "post_extract_bias.pt")

bias = ((torch.arange(1024) % 16 - 8).to(torch.float32) / 8).to(torch.float16)
state = collections.OrderedDict()
state["post_extract_proj.bias"] = bias
state._metadata = collections.OrderedDict([("", {"version": 1}), ("post_extract_proj", {"version": 1})])
torch.save({"cfg": {"encoder_layers": 24, "encoder_embed_dim": 1024}, "model": state}, OUT)
print(OUT)
