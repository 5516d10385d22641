"""WavLM Large in eager PyTorch as a skilled user would write it for inference:
module names that match the checkpoint's state dict, the positional
convolution's weight norm folded once at load, the framework's own
convolutions and, on PyTorch 2, its fused attention with the relative
position bias as an additive float mask."""
import math

import torch
import torch.nn.functional as F
from torch import nn

EMBED = 1024
LAYERS = 24
HEADS = 16
HEAD_DIM = EMBED // HEADS
FFN = 4096
CONV_LAYERS = [(512, 10, 5)] + [(512, 3, 2)] * 4 + [(512, 2, 2)] * 2
BUCKETS = 320
MAX_DISTANCE = 800


class NormWrapper(nn.Module):
    """Holds the waveform layer's norm at ".1", as the checkpoint does."""

    def __init__(self, channels):
        super().__init__()
        self.register_module("1", nn.LayerNorm(channels))


class ConvFeatureLayer(nn.Module):
    def __init__(self, in_channels, out_channels, kernel, stride):
        super().__init__()
        self.register_module("0", nn.Conv1d(in_channels, out_channels, kernel, stride=stride, bias=False))
        self.register_module("2", NormWrapper(out_channels))

    def forward(self, x):
        x = getattr(self, "0")(x)
        x = getattr(getattr(self, "2"), "1")(x.transpose(1, 2)).transpose(1, 2)
        return F.gelu(x)


class FeatureExtractor(nn.Module):
    def __init__(self):
        super().__init__()
        layers = []
        in_channels = 1
        for channels, kernel, stride in CONV_LAYERS:
            layers.append(ConvFeatureLayer(in_channels, channels, kernel, stride))
            in_channels = channels
        self.conv_layers = nn.ModuleList(layers)

    def forward(self, x):
        if x.dim() == 2:
            x = x.unsqueeze(1)
        for layer in self.conv_layers:
            x = layer(x)
        return x


class PosConv(nn.Conv1d):
    """Grouped positional convolution; its weight norm is folded at load."""

    def __init__(self):
        super().__init__(EMBED, EMBED, 128, padding=64, groups=16)

    def forward(self, x):
        return F.gelu(super().forward(x)[:, :, : x.size(2)])


def attend(q, k, v, mask):
    """softmax(q k^T / sqrt(d) + mask) v; fused where the framework has it."""
    if hasattr(F, "scaled_dot_product_attention"):
        return F.scaled_dot_product_attention(q, k, v, attn_mask=mask)
    scores = torch.baddbmm(mask.flatten(0, 1), q.flatten(0, 1), k.flatten(0, 1).transpose(1, 2),
                           alpha=1.0 / math.sqrt(HEAD_DIM))
    return torch.bmm(torch.softmax(scores, dim=-1), v.flatten(0, 1)).view_as(q)


class Attention(nn.Module):
    def __init__(self, has_relative_bias):
        super().__init__()
        self.q_proj = nn.Linear(EMBED, EMBED)
        self.k_proj = nn.Linear(EMBED, EMBED)
        self.v_proj = nn.Linear(EMBED, EMBED)
        self.out_proj = nn.Linear(EMBED, EMBED)
        self.relative_attention_bias = nn.Embedding(BUCKETS, HEADS) if has_relative_bias else None
        self.grep_a = nn.Parameter(torch.zeros(1, HEADS, 1, 1))
        self.grep_linear = nn.Linear(HEAD_DIM, 8)

    def compute_bias(self, frames):
        position = torch.arange(frames, dtype=torch.long)
        relative = position[None, :] - position[:, None]
        sign = (relative > 0).long() * (BUCKETS // 2)
        distance = relative.abs()
        exact = BUCKETS // 4
        large = exact + (torch.log(distance.float() / exact) / math.log(MAX_DISTANCE / exact) * exact).long()
        large = torch.minimum(large, torch.full_like(large, BUCKETS // 2 - 1))
        bucket = torch.where(distance < exact, distance, large) + sign
        return self.relative_attention_bias(bucket).permute(2, 0, 1).unsqueeze(0)

    def split(self, x):
        batch, frames, _ = x.shape
        return x.view(batch, frames, HEADS, HEAD_DIM).transpose(1, 2)

    def forward(self, x, bias):
        batch, frames, _ = x.shape
        q = self.split(self.q_proj(x))
        k = self.split(self.k_proj(x))
        v = self.split(self.v_proj(x))
        # The gate reads the layer's normalised input, split into heads.
        g = self.grep_linear(self.split(x))
        g = torch.sigmoid(g.view(batch, HEADS, frames, 2, 4).sum(-1))
        gate_a, gate_b = g.chunk(2, dim=-1)
        gate = gate_a * (gate_b * self.grep_a - 1.0) + 2.0
        o = attend(q, k, v, gate * bias)
        return self.out_proj(o.transpose(1, 2).reshape(batch, frames, EMBED))


class EncoderLayer(nn.Module):
    def __init__(self, has_relative_bias):
        super().__init__()
        self.self_attn = Attention(has_relative_bias)
        self.self_attn_layer_norm = nn.LayerNorm(EMBED)
        self.final_layer_norm = nn.LayerNorm(EMBED)
        self.fc1 = nn.Linear(EMBED, FFN)
        self.fc2 = nn.Linear(FFN, EMBED)

    def forward(self, x, bias):
        x = x + self.self_attn(self.self_attn_layer_norm(x), bias)
        return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.pos_conv = nn.ModuleList([PosConv()])
        self.layers = nn.ModuleList([EncoderLayer(i == 0) for i in range(LAYERS)])
        self.layer_norm = nn.LayerNorm(EMBED)

    def forward(self, x):
        x = x + self.pos_conv[0](x.transpose(1, 2)).transpose(1, 2)
        bias = self.layers[0].self_attn.compute_bias(x.size(1))
        for layer in self.layers:
            x = layer(x, bias)
        return self.layer_norm(x)


class WavLM(nn.Module):
    def __init__(self):
        super().__init__()
        self.feature_extractor = FeatureExtractor()
        self.layer_norm = nn.LayerNorm(512)
        self.post_extract_proj = nn.Linear(512, EMBED)
        self.encoder = Encoder()

    def forward(self, waveform):
        f = self.feature_extractor(waveform).transpose(1, 2)
        f = self.post_extract_proj(self.layer_norm(f))
        return self.encoder(f)


def fold_weight_norm(state, epsilon):
    """Replaces every weight_g / weight_v pair of a state dict by the weight it
    stands for, g * v / (||v|| + epsilon), the norm taken over the dimensions
    where g has size 1. Done once at load instead of on every call."""
    for key in [k for k in state if k.endswith(".weight_g")]:
        prefix = key[: -len("weight_g")]
        g, v = state.pop(key), state.pop(prefix + "weight_v")
        dims = tuple(d for d in range(v.dim()) if g.size(d) == 1)
        state[prefix + "weight"] = g * v / (v.norm(2, dim=dims, keepdim=True) + epsilon)
    return state


def load_wavlm(path):
    checkpoint = torch.load(path, map_location="cpu", weights_only=False)  # our own test files
    model = WavLM()
    model.load_state_dict(fold_weight_norm(dict(checkpoint["model"]), 1e-7), strict=True)
    return model.eval()
