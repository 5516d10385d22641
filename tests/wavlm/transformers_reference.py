"""Random-weight model folders written by the transformers library, with its
hidden states for one signal: the reference the encoder's folder tests
compare against.

    transformers_reference.py OUT_DIR KIND...

writes, for each KIND (a key of LAYOUTS, with "-full" for the real size),
OUT_DIR/KIND/model (config.json + model.safetensors, as save_pretrained
writes them) and OUT_DIR/KIND/reference.safetensors ("samples" [N], and
"state.0" .. "state.L" [T, E]: the input of the first layer, then each
layer's output, the last one the model's last hidden state)."""

import os
import sys

import torch
import transformers
from safetensors.torch import save_file

# Each family's real layout: normalisation of the waveform encoder,
# layer-norm placement, convolution bias, relative bias; at its real size
# ("KIND-full"), else as a small transformer.
SMALL = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, intermediate_size=96,
             conv_dim=(32,) * 7)
BASE = dict(hidden_size=768, num_hidden_layers=12, num_attention_heads=12, intermediate_size=3072)
LARGE = dict(hidden_size=1024, num_hidden_layers=24, num_attention_heads=16, intermediate_size=4096)
LAYOUTS = {
    "wavlm-base-plus": (transformers.WavLMConfig, transformers.WavLMModel, BASE,
                        dict(feat_extract_norm="group", do_stable_layer_norm=False)),
    "wavlm-large": (transformers.WavLMConfig, transformers.WavLMModel, LARGE,
                    dict(feat_extract_norm="layer", do_stable_layer_norm=True)),
    "hubert-base": (transformers.HubertConfig, transformers.HubertModel, BASE,
                    dict(feat_extract_norm="group", do_stable_layer_norm=False)),
    "wav2vec2-large-stable": (transformers.Wav2Vec2Config, transformers.Wav2Vec2Model, LARGE,
                              dict(feat_extract_norm="layer", do_stable_layer_norm=True, conv_bias=True)),
}


def model_of(kind):
    """The model of KIND with every parameter random, norms near one (no zero
    bias or unit scale hides a wrong name)."""
    full = kind.endswith("-full")
    config_class, model_class, size, layout = LAYOUTS[kind[:-len("-full")] if full else kind]
    torch.manual_seed(0)
    model = model_class(config_class(**(size if full else SMALL), **layout)).eval()
    with torch.no_grad():
        for name, parameter in model.named_parameters():
            if "norm" in name and name.endswith("weight"):
                parameter.uniform_(0.5, 1.5)
            elif "conv.parametrizations.weight.original0" in name or name.endswith("weight_g"):
                parameter.uniform_(0.5, 1.5)
            else:
                parameter.normal_(0.0, 0.3 / max(1, parameter.shape[-1]) ** 0.5)
    return model


def write(kind, out):
    model = model_of(kind)
    model.save_pretrained(os.path.join(out, "model"))
    samples = torch.sin(torch.arange(16000) * 0.031) * 0.3 + torch.randn(16000) * 0.05
    with torch.no_grad():
        result = model(samples[None], output_hidden_states=True)
    states = list(result.hidden_states[:-1]) + [result.last_hidden_state]
    tensors = {"samples": samples.contiguous()}
    for index, state in enumerate(states):
        tensors[f"state.{index}"] = state[0].contiguous()
    save_file(tensors, os.path.join(out, "reference.safetensors"))


if __name__ == "__main__":
    for kind in sys.argv[2:]:
        write(kind, os.path.join(sys.argv[1], kind))
