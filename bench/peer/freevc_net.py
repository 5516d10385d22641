"""FreeVC (24 kHz) in eager PyTorch as a skilled user would write it for
inference, with module names that match the weights manifest directly
(coupling layers at flow.flows.0, 2, 4, 6, the flips between them), weight
norms folded once at load, and its conversion pipeline."""
import json
import zipfile

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

import wavlm_large


def normed_conv(in_channels, out_channels, kernel, padding=0, dilation=1, transpose=False, stride=1):
    """A weight-normalised convolution of the checkpoint as the framework's own
    module; load_freevc folds its weight_g / weight_v into its weight."""
    if transpose:
        return nn.ConvTranspose1d(in_channels, out_channels, kernel, stride=stride, padding=padding)
    return nn.Conv1d(in_channels, out_channels, kernel, padding=padding, dilation=dilation)


class WaveNet(nn.Module):
    def __init__(self, hidden, layers, kernel, cond_channels):
        super().__init__()
        self.hidden, self.layers = hidden, layers
        self.in_layers = nn.ModuleList(
            [normed_conv(hidden, 2 * hidden, kernel, padding=(kernel - 1) // 2) for _ in range(layers)])
        self.res_skip_layers = nn.ModuleList(
            [normed_conv(hidden, 2 * hidden if i < layers - 1 else hidden, 1) for i in range(layers)])
        self.cond_layer = normed_conv(cond_channels, 2 * hidden * layers, 1) if cond_channels > 0 else None

    def forward(self, x, g=None):
        skip = torch.zeros_like(x)
        conditioned = self.cond_layer is not None and g is not None
        if conditioned:
            g = self.cond_layer(g)
        h = self.hidden
        for i in range(self.layers):
            z = self.in_layers[i](x)
            if conditioned:
                z = z + g[:, 2 * h * i: 2 * h * (i + 1)]
            a = torch.tanh(z[:, :h]) * torch.sigmoid(z[:, h:])
            r = self.res_skip_layers[i](a)
            if i < self.layers - 1:
                x = x + r[:, :h]
                skip = skip + r[:, h:]
            else:
                skip = skip + r
        return skip


class PosteriorEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.pre = nn.Conv1d(1024, 192, 1)
        self.enc = WaveNet(192, 16, 5, 0)
        self.proj = nn.Conv1d(192, 384, 1)

    def forward(self, x):
        s = self.proj(self.enc(self.pre(x)))
        return s[:, :192], s[:, 192:]


class CouplingLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.pre = nn.Conv1d(96, 192, 1)
        self.enc = WaveNet(192, 4, 5, 256)
        self.post = nn.Conv1d(192, 96, 1)

    def reverse(self, x, g):
        x0, x1 = x[:, :96], x[:, 96:]
        m = self.post(self.enc(self.pre(x0), g))
        return torch.cat([x0, x1 - m], 1)


class Flip(nn.Module):
    def forward(self, x):
        return torch.flip(x, [1])


class Flow(nn.Module):
    def __init__(self):
        super().__init__()
        modules = []
        for _ in range(4):
            modules += [CouplingLayer(), Flip()]
        self.flows = nn.ModuleList(modules)

    def reverse(self, x, g):
        for module in reversed(self.flows):
            x = module(x) if isinstance(module, Flip) else module.reverse(x, g)
        return x


class ResBlock(nn.Module):
    def __init__(self, channels, kernel, dilations=(1, 3, 5)):
        super().__init__()
        self.convs1 = nn.ModuleList(
            [normed_conv(channels, channels, kernel, padding=(kernel * d - d) // 2, dilation=d) for d in dilations])
        self.convs2 = nn.ModuleList(
            [normed_conv(channels, channels, kernel, padding=(kernel - 1) // 2) for _ in dilations])

    def forward(self, x):
        for conv1, conv2 in zip(self.convs1, self.convs2):
            x = conv2(F.leaky_relu(conv1(F.leaky_relu(x, 0.1)), 0.1)) + x
        return x


class Generator(nn.Module):
    RATES, KERNELS = (10, 6, 4, 2), (16, 16, 4, 4)

    def __init__(self):
        super().__init__()
        self.conv_pre = nn.Conv1d(192, 512, 7, padding=3)
        self.cond = nn.Conv1d(256, 512, 1)
        ups, blocks = [], []
        channels = 512
        for rate, kernel in zip(self.RATES, self.KERNELS):
            ups.append(normed_conv(channels, channels // 2, kernel, padding=(kernel - rate) // 2, transpose=True,
                                stride=rate))
            channels //= 2
            blocks += [ResBlock(channels, k) for k in (3, 7, 11)]
        self.ups = nn.ModuleList(ups)
        self.resblocks = nn.ModuleList(blocks)
        self.conv_post = nn.Conv1d(32, 1, 7, padding=3, bias=False)

    def forward(self, x, g):
        x = self.conv_pre(x) + self.cond(g)
        for i, up in enumerate(self.ups):
            x = up(F.leaky_relu(x, 0.1))
            s = self.resblocks[3 * i](x) + self.resblocks[3 * i + 1](x) + self.resblocks[3 * i + 2](x)
            x = s / 3.0
        return torch.tanh(self.conv_post(F.leaky_relu(x, 0.01)))


class SpeakerEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(40, 256, 3, batch_first=True)
        self.linear = nn.Linear(256, 256)

    def forward(self, mels):
        _, (hidden, _) = self.lstm(mels.transpose(1, 2))
        e = F.relu(self.linear(hidden[-1]))
        return (e / (e.norm(dim=1, keepdim=True) + 1e-7)).unsqueeze(-1)


class FreeVC(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc_p = PosteriorEncoder()
        self.enc_spk_ex = SpeakerEncoder()
        self.flow = Flow()
        self.dec = Generator()

    def forward(self, features, g):
        """WavLM features (1, 1024, T) and speaker embedding (1, 256, 1) to audio."""
        mean, _ = self.enc_p(features)
        return self.dec(self.flow.reverse(mean, g), g)


def read_manifest(path):
    """{name: tensor} from a zip holding manifest.json and raw float32 records data/<key>."""
    tensors = {}
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        manifest_name = next(n for n in names if n.split("/")[-1] == "manifest.json")
        prefix = manifest_name[: -len("manifest.json")]
        manifest = json.loads(archive.read(manifest_name))
        for name, entry in manifest.items():
            raw = archive.read(prefix + "data/" + entry["storage_key"])
            values = np.frombuffer(raw, dtype="<f4", count=entry["numel"], offset=4 * entry["offset"])
            tensors[name] = torch.from_numpy(values.copy()).view(entry["shape"])
    return tensors


def load_freevc(path):
    model = FreeVC()
    model.load_state_dict(wavlm_large.fold_weight_norm(read_manifest(path), 1e-7), strict=True)
    return model.eval()


# ---- conversion pipeline ---------------------------------------------------

def trim(signal):
    magnitude = signal.abs()
    peak = magnitude.max().item()
    if peak < 1e-10:
        return signal
    loud = torch.nonzero(magnitude > np.float32(0.1) * np.float32(peak)).flatten()
    if loud.numel() == 0:
        return signal
    return signal[loud[0].item(): loud[-1].item() + 1].clone()


def raise_loudness(signal):
    rms = signal.pow(2).mean().sqrt().item()
    if not rms > 1e-8:
        return signal
    rms = np.float32(rms)
    gain = np.float32(10.0) ** ((np.float32(-30.0) - np.float32(20.0) * np.log10(rms)) / np.float32(20.0))
    return signal * float(gain) if gain > 1 else signal


def mel_filterbank():
    mel_max = np.float32(2840.0232)
    j = np.arange(42, dtype=np.float32)
    edges = np.float32(700.0) * (np.float32(10.0) ** ((j * mel_max / np.float32(41) + np.float32(0)) /
                                                      np.float32(2595.0)) - np.float32(1.0))
    bins = np.arange(201, dtype=np.float32) * np.float32(16000.0) / np.float32(400.0)
    bank = np.zeros((40, 201), dtype=np.float32)
    guard = np.float32(1e-7)
    for m in range(40):
        left, centre, right = edges[m], edges[m + 1], edges[m + 2]
        rising = (left <= bins) & (bins <= centre)
        falling = (centre < bins) & (bins <= right)
        bank[m, rising] = (bins[rising] - left) / (centre - left + guard)
        bank[m, falling] = (right - bins[falling]) / (right - centre + guard)
        if right - left > 0:
            bank[m] *= np.float32(2.0) / (right - left)
    return torch.from_numpy(bank)


def mel_spectrogram(signal):
    window = torch.hann_window(400)
    spectrum = torch.stft(signal.unsqueeze(0), 400, 160, 400, window, center=True, pad_mode="constant",
                          normalized=False, onesided=True, return_complex=True)
    return torch.matmul(mel_filterbank(), spectrum.abs().pow(2))


def speaker_embedding(encoder, mel):
    frames = mel.size(2)
    if frames <= 160:
        return encoder(F.pad(mel, (0, 160 - frames)))
    starts = list(range(0, frames - 160 + 1, 77)) + [frames - 160]
    partials = [encoder(mel[:, :, s: s + 160]).squeeze(-1) for s in starts]
    average = torch.stack(partials).mean(0)
    return (average / (average.norm(dim=-1, keepdim=True) + 1e-7)).unsqueeze(-1)


def convert(freevc, wavlm, source, target):
    """16 kHz source and target samples (1-D float32 tensors) to 24 kHz samples."""
    features = wavlm(source.unsqueeze(0)).transpose(1, 2)
    target = raise_loudness(trim(target))
    g = speaker_embedding(freevc.enc_spk_ex, mel_spectrogram(target))
    audio = freevc(features, g).flatten()
    peak = audio.abs().max().item()
    if peak > 0.01:
        audio = audio * (np.float32(1.0) / np.float32(peak))
    return audio
