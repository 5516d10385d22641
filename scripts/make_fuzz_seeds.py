#!/usr/bin/python3
"""Writes the generated seeds of the fuzz targets (the committed fixtures are
copied in beside them):

tests/fuzz/corpus/wav/          tiny 16-bit PCM WAV files: mono, stereo, one
                                with a LIST chunk and an odd-sized pad chunk
tests/fuzz/corpus/torchscript/  TorchScript modules made with define() and save(), and
                                linear3x2.pt in the loader's flatbuffer format, also
                                kept as tests/fixtures/torchscript/linear3x2_flatbuffer.ptl
tests/fuzz/corpus/wavlm_load/   small checkpoints named like the fuzz target's
                                SmallWavLM module, well formed and not

Run with the interpreter that has torch: /usr/bin/python3 scripts/make_fuzz_seeds.py
"""
import pathlib
import shutil
import struct

import torch

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "tests" / "fuzz" / "corpus"
FIXTURES = ROOT / "tests" / "fixtures"


def chunk(tag, body):
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def wav(channels, rate, samples, extra=b""):
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    data = struct.pack("<%dh" % len(samples), *samples)
    body = b"WAVE" + chunk(b"fmt ", fmt) + extra + chunk(b"data", data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_wavs():
    out = CORPUS / "wav"
    out.mkdir(parents=True, exist_ok=True)
    (out / "mono.wav").write_bytes(wav(1, 16000, [0, 1000, -1000, 32767, -32768, 5]))
    (out / "stereo.wav").write_bytes(wav(2, 22050, [1, -1, 200, -200, 3000, -3000]))
    (out / "list_chunk.wav").write_bytes(wav(1, 8000, [7, 8, 9], chunk(b"LIST", b"INFO" + b"INAMseed")
                                             + chunk(b"odd ", b"abc")))
    for source in sorted((FIXTURES / "audio_io").glob("*.wav")):
        shutil.copy(source, out / source.name)


def write_torchscript():
    out = CORPUS / "torchscript"
    out.mkdir(parents=True, exist_ok=True)
    # Each module gets its own class: define() adds methods to the class.
    scale = type("Scale", (torch.jit.ScriptModule,), {})()
    scale.define("def forward(self, x):\n    return x * 2.0 + 1.0\n")
    scale.save(str(out / "scale.pt"))

    weighted = type("Weighted", (torch.jit.ScriptModule,), {})()
    weighted._c._register_attribute("weight", torch._C.TensorType.get(), torch.tensor([0.5, -0.25, 2.0]))
    weighted.define("def forward(self, x):\n    return (x * self.weight).sum(0, keepdim=True)\n")
    weighted.save(str(out / "weighted.pt"))
    shutil.copy(FIXTURES / "torchscript" / "linear3x2.pt", out / "linear3x2.pt")
    flatbuffer = FIXTURES / "torchscript" / "linear3x2_flatbuffer.ptl"
    torch.jit.save_jit_module_to_flatbuffer(torch.jit.load(str(out / "linear3x2.pt")), str(flatbuffer))
    shutil.copy(flatbuffer, out / flatbuffer.name)


# The fuzz target's parameters under their checkpoint names, with their shapes.
SMALL_WAVLM = {
    "feature_extractor.conv_layers.0.0.weight": [2, 1, 3],
    "feature_extractor.conv_layers.2.2.1.weight": [2],
    "feature_extractor.conv_layers.2.2.1.bias": [2],
    "layer_norm.weight": [2],
    "post_extract_proj.weight": [4, 2],
    "post_extract_proj.bias": [4],
    "encoder.pos_conv.0.weight_g": [1, 1, 2],
    "encoder.pos_conv.0.weight_v": [4, 2, 2],
    "encoder.pos_conv.0.bias": [4],
    "encoder.layers.0.self_attn.grep_a": [1, 2, 1, 1],
    "encoder.layers.0.self_attn.k_proj.weight": [4, 4],
    "encoder.layer_norm.bias": [4],
}


def write_wavlm_checkpoints():
    out = CORPUS / "wavlm_load"
    out.mkdir(parents=True, exist_ok=True)
    generator = torch.Generator().manual_seed(7)
    full = {name: torch.randn(shape, generator=generator) for name, shape in SMALL_WAVLM.items()}
    torch.save({"cfg": {"encoder_layers": 1}, "model": full}, out / "full.pt")
    torch.save({"model": full}, out / "full_legacy.pt", _use_new_zipfile_serialization=False)

    mixed = {
        "post_extract_proj.weight": full["post_extract_proj.weight"].half(),
        "post_extract_proj.bias": full["post_extract_proj.bias"].double(),
        "encoder.pos_conv.0.weight_g": torch.zeros(1, 1, 3),
        "layer_norm.weight": "not a tensor",
        "encoder.layer_norm.bias": full["encoder.pos_conv.0.weight_v"][0, 0],
        "unused": torch.ones(2),
    }
    torch.save({"model": mixed, "extra": [1, 2.5, None]}, out / "mixed.pt")
    torch.save([full["layer_norm.weight"]], out / "list_top.pt")
    torch.save({"model": [1, 2]}, out / "model_not_dict.pt")
    torch.save({"cfg": {}}, out / "no_model.pt")
    shutil.copy(FIXTURES / "wavlm" / "post_extract_bias.pt", out / "post_extract_bias.pt")
    for source in sorted((FIXTURES / "checkpoint").glob("*.pt")):
        if source.stat().st_size <= 8192:
            shutil.copy(source, out / ("checkpoint_" + source.name))


def main():
    write_wavs()
    write_torchscript()
    write_wavlm_checkpoints()


if __name__ == "__main__":
    main()
