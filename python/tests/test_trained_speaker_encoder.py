"""The speaker encoder with trained weights: resemblyzer's pretrained network
(the architecture of the converter's speaker encoder, trained on the filterbank
the published weights were), packed beside an untrained generator, against
the package's own computation on six espeak-ng voices of three sentences each.

resemblyzer and librosa (installed into the test environment by `make test`,
scripts/install-voice-reference.sh) run in a process of their own
(speaker_reference.py): their PyTorch must not meet the library's libtorch.
"""
import concurrent.futures
import itertools
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import timbre
from helpers import run_cli

VOICES = ["en-us+m1", "en-us+m3", "en-us+m5", "en-us+f1", "en-us+f3", "en-us+f5"]
SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "She sells seashells by the seashore on a bright summer morning.",
    "Please call Stella and ask her to bring these things with her from the store.",
]
REFERENCE = pathlib.Path(__file__).resolve().parent / "speaker_reference.py"
SAME_AS_REFERENCE = 1e-5  # cosine distance to the trained network on our front-end
# To the package's own embed_utterance of the same audio. Its spectrogram is
# ours (over its own partial windows the network on our spectrogram gives its
# embed_utterance to 1e-13, "package-windows"); its windows are not: after the
# windows 77 frames apart it keeps a last one only where the recording covers
# 3/4 of it, and then fills its end with zeros, where ours is always the final
# 160 frames of the recording. One window of three differs, so one recording
# of 3.5 s came 0.0121 from it; a voice's three recordings average that out
# (at most 0.0043 measured).
NEAR_THE_PACKAGE = 0.01  # a voice
NEAR_THE_PACKAGE_ONE_RECORDING = 0.02
LEAST_VOICE_GAP = 0.09  # same-voice minus other-voice mean cosine


def reference(*args):
    # faulthandler: a crash of that process prints its Python stack here.
    command = [sys.executable, "-X", "faulthandler", str(REFERENCE), *map(str, args)]
    completed = subprocess.run(command, capture_output=True, text=True)
    assert completed.returncode == 0, (
        f"the reference process failed (resemblyzer and librosa come with `make test`, "
        f"scripts/install-voice-reference.sh):\n{completed.stderr}"
    )
    return completed.stdout.strip()


def prepared(samples):
    """What the library makes of a 16 kHz target before its spectrogram: cut to
    the span louder than a tenth of the peak, raised to -30 dB RMS if quieter."""
    peak = np.abs(samples).max()
    if peak >= 1e-10:
        loud = np.nonzero(np.abs(samples) > np.float32(0.1) * peak)[0]
        if loud.size and loud[-1] + 1 > loud[0]:
            samples = samples[loud[0]:loud[-1] + 1]
    rms = np.sqrt(np.mean(samples * samples, dtype=np.float32))
    if rms > 1e-8:
        gain = np.float32(10.0) ** ((np.float32(-30.0) - np.float32(20.0) * np.log10(rms)) / np.float32(20.0))
        if gain > 1:
            samples = samples * gain
    return samples.astype(np.float32)


def cosine(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.fixture(scope="module")
def trained_manifest(cli, tmp_path_factory):
    """resemblyzer's trained speaker encoder beside the untrained test generator."""
    folder = tmp_path_factory.mktemp("trained")
    run_cli(cli, "make-test-models", folder, "--generator-checkpoint")
    manifest = folder / "trained-speaker.manifest"
    run_cli(cli, "pack", folder / "freevc-generator-test.pth", reference("weights"), "-o", manifest)
    return manifest


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """{(voice, sentence index): 16 kHz mono WAV}, spoken by espeak-ng."""
    espeak, sox = shutil.which("espeak-ng"), shutil.which("sox")
    assert espeak and sox, "espeak-ng and sox are needed (make test installs them)"
    folder = tmp_path_factory.mktemp("voices")
    made = {}
    for voice, (index, sentence) in itertools.product(VOICES, enumerate(SENTENCES)):
        spoken = folder / f"{voice}-{index}-spoken.wav"
        subprocess.run([espeak, "-v", voice, "-w", str(spoken), sentence], check=True)
        path = folder / f"{voice}-{index}.wav"
        subprocess.run([sox, str(spoken), "-r", "16000", "-c", "1", str(path)], check=True)
        made[(voice, index)] = path
    return made


def embed(cli, manifest, out, *paths, options=()):
    run_cli(cli, "embed", *paths, "-o", out, "--model", manifest, "--threads", 1, "--quiet", *options)
    return np.load(out)


def voice_gap(embeddings):
    """Same-voice and other-voice mean cosine over every pair of recordings."""
    same, other = [], []
    for first, second in itertools.combinations(sorted(embeddings), 2):
        (same if first[0] == second[0] else other).append(cosine(embeddings[first], embeddings[second]))
    return np.mean(same), np.mean(other)


def test_trained_weights_hear_voices_as_their_package_does(cli, trained_manifest, recordings, tmp_path, capsys):
    keys = sorted(recordings)
    names = {key: f"{key[0]}-{key[1]}" for key in keys}
    inputs = {}
    for key in keys:
        samples, rate = timbre.read_audio(recordings[key])
        assert rate == 16000 and samples.shape[0] == 1
        inputs[names[key]] = prepared(samples[0])
    np.savez(tmp_path / "prepared.npz", **inputs)
    reference("embed", tmp_path / "prepared.npz", tmp_path / "reference.npz")
    expected = dict(np.load(tmp_path / "reference.npz"))

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = {key: pool.submit(embed, cli, trained_manifest, tmp_path / f"{names[key]}.npy", recordings[key])
                for key in keys}
        voices = {voice: pool.submit(embed, cli, trained_manifest, tmp_path / f"{voice}.npy",
                                     *(recordings[(voice, index)] for index in range(len(SENTENCES))))
                  for voice in VOICES}
        htk_jobs = {key: pool.submit(embed, cli, trained_manifest, tmp_path / f"{names[key]}-htk.npy", recordings[key],
                                     options=("--htk-speaker-mel",))
                    for key in keys}
        ours = {key: job.result() for key, job in jobs.items()}
        voices = {voice: job.result() for voice, job in voices.items()}
        htk = {key: job.result() for key, job in htk_jobs.items()}

    for key in keys:
        name = names[key]
        assert 1 - cosine(ours[key], expected[f"ours/{name}"]) < SAME_AS_REFERENCE, name
        assert 1 - cosine(expected[f"package-windows/{name}"], expected[f"package/{name}"]) < SAME_AS_REFERENCE, name
        assert 1 - cosine(ours[key], expected[f"package/{name}"]) < NEAR_THE_PACKAGE_ONE_RECORDING, name
    for voice, embedding in voices.items():
        assert abs(np.linalg.norm(embedding.astype(np.float64)) - 1) < 1e-6, voice
        # The package's embed_speaker: the normalised mean of its embed_utterance.
        for side, bound in (("ours", SAME_AS_REFERENCE), ("package", NEAR_THE_PACKAGE)):
            mean = sum(expected[f"{side}/{voice}-{index}"] for index in range(len(SENTENCES)))
            assert 1 - cosine(embedding, mean) < bound, (voice, side)

    same, other = voice_gap(ours)
    htk_same, htk_other = voice_gap(htk)
    with capsys.disabled():
        print(f"\ntrained speaker encoder on {len(VOICES)} espeak-ng voices x {len(SENTENCES)} sentences: "
              f"same-voice mean cosine {same:.4f}, other-voice {other:.4f}, gap {same - other:.4f} "
              f"(HTK filterbank: {htk_same:.4f}, {htk_other:.4f}, gap {htk_same - htk_other:.4f})")
    assert same - other >= LEAST_VOICE_GAP
    # The filterbank the weights were trained on tells the voices apart better.
    assert same - other > htk_same - htk_other
