"""The reference speaker embeddings of the trained-weights test, in a process of
its own: resemblyzer's network (its bundled trained weights) and librosa,
whose PyTorch must not meet the library's libtorch in one process.

    python speaker_reference.py weights
        prints the path of the package's pretrained.pt
    python speaker_reference.py embed IN.npz OUT.npz
        IN holds prepared 16 kHz recordings (float32) under any names; OUT
        holds, under the same names, "ours/NAME": the network fed with
        librosa's default filterbank over the library's power spectrogram
        (periodic Hann, centred with zeros, 400-point transform, hop 160) and
        the library's partial windows, "package/NAME": the package's own
        embed_utterance, and "package-windows/NAME": the network on the
        library's power spectrogram, as "ours", but over the package's partial
        windows (its compute_partial_slices, the recording padded with zeros
        to their end): what tells a difference of front-end from one of
        framing.
"""
import pathlib
import sys

import librosa
import numpy as np
import torch
from resemblyzer import VoiceEncoder

PARTIAL_FRAMES = 160
PARTIAL_STEP = 77


def partial_window_starts(frames):
    """Every 77 frames while a whole window fits, then one over the last 160."""
    return list(range(0, frames - PARTIAL_FRAMES + 1, PARTIAL_STEP)) + [frames - PARTIAL_FRAMES]


def library_mel(bank, samples):
    """[40, F] mel power as the library computes it."""
    signal = torch.from_numpy(samples)[None]
    spectrum = torch.stft(signal, 400, 160, 400, torch.hann_window(400), center=True, pad_mode="constant",
                          normalized=False, onesided=True, return_complex=True)
    return torch.matmul(bank, spectrum.abs().pow(2))[0]


def unit_mean(encoder, windows):
    with torch.no_grad():
        partials = encoder(torch.stack(windows).transpose(1, 2)).double().numpy()
    mean = partials.mean(axis=0)
    return mean / np.linalg.norm(mean)


def library_framing(encoder, bank, samples):
    mel = library_mel(bank, samples)
    frames = mel.shape[1]
    if frames <= PARTIAL_FRAMES:
        windows = [torch.nn.functional.pad(mel, (0, PARTIAL_FRAMES - frames))]
    else:
        windows = [mel[:, start:start + PARTIAL_FRAMES] for start in partial_window_starts(frames)]
    return unit_mean(encoder, windows)


def package_framing(encoder, bank, samples):
    """The package's windows (77 frames apart from frame 0, the last one kept
    only if the recording covers 3/4 of it, and then filled with zeros past
    the end) over the library's spectrogram of the padded recording."""
    wav_slices, mel_slices = encoder.compute_partial_slices(len(samples), rate=1.3, min_coverage=0.75)
    padded = np.pad(samples, (0, max(0, wav_slices[-1].stop - len(samples))))
    mel = library_mel(bank, padded)
    return unit_mean(encoder, [mel[:, window] for window in mel_slices])


def main():
    if sys.argv[1] == "weights":
        import resemblyzer

        print(pathlib.Path(resemblyzer.__file__).resolve().parent / "pretrained.pt")
        return
    _, _, inputs, outputs = sys.argv
    torch.set_num_threads(1)
    encoder = VoiceEncoder(device="cpu", verbose=False)
    bank = torch.from_numpy(librosa.filters.mel(sr=16000, n_fft=400, n_mels=40))
    results = {}
    with np.load(inputs) as recordings:
        for name in recordings.files:
            samples = recordings[name].astype(np.float32)
            results[f"ours/{name}"] = library_framing(encoder, bank, samples)
            results[f"package/{name}"] = encoder.embed_utterance(samples).astype(np.float64)
            results[f"package-windows/{name}"] = package_framing(encoder, bank, samples)
    np.savez(outputs, **results)


if __name__ == "__main__":
    main()
