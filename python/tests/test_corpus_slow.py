"""Corpus jobs on the full-size test networks: the same results as the classes give, in this process and on Dask."""
import subprocess
import sys

import distributed
import numpy as np
import pytest

import timbre
from timbre import corpus
from helpers import EQUALITY_THREADS, quantised, voice_signal

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def corpus_in(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    for name, seconds, seed in [("one", 1.0, 5), ("sub/two", 1.25, 6)]:
        path = folder / f"{name}.wav"
        path.parent.mkdir(exist_ok=True)
        timbre.write_audio(path, voice_signal(seconds, seed), 16000)
    target = tmp_path_factory.mktemp("target") / "target.wav"
    timbre.write_audio(target, voice_signal(1.5, 7), 16000)
    return folder, target


@pytest.fixture(autouse=True)
def equal_threads():
    timbre.set_num_threads(EQUALITY_THREADS)
    yield
    corpus.clear_cache()


@pytest.fixture(params=["in-process", "dask"], scope="module")
def client(request):
    if request.param == "in-process":
        yield None
        return
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as dask:
        yield dask


def read(path):
    return timbre.read_audio(path)[0]


def test_features_equal_those_of_the_class(test_models, corpus_in, client, tmp_path):
    folder, _ = corpus_in
    out = tmp_path / "features"
    summary = corpus.extract_features(client, folder, out, test_models[0], threads=EQUALITY_THREADS)
    assert summary.ok and len(summary.done) == 2, str(summary)
    with timbre.WavLM(test_models[0]) as wavlm:
        for name in ("one", "sub/two"):
            expected = wavlm.features(read(folder / f"{name}.wav"), 16000)
            np.testing.assert_array_equal(np.load(out / f"{name}.npy"), expected)
    again = corpus.extract_features(client, folder, out, test_models[0], threads=EQUALITY_THREADS)
    assert again.done == [] and sorted(again.skipped) == sorted(summary.done)


def test_conversions_equal_those_of_the_class(test_models, corpus_in, client, tmp_path):
    folder, target = corpus_in
    wavlm, manifest = test_models
    with timbre.VoiceConverter(manifest, wavlm) as converter:
        embedding = converter.speaker_embedding(read(target), 16000)
        expected = {name: converter.convert(read(folder / f"{name}.wav"), 16000, read(target), 16000)
                    for name in ("one", "sub/two")}
    np.save(tmp_path / "voice.npy", embedding)
    for voice in ({"target": target}, {"embedding": tmp_path / "voice.npy"}):
        out = tmp_path / next(iter(voice))
        summary = corpus.convert(client, folder, out, manifest, wavlm, threads=EQUALITY_THREADS, **voice)
        assert summary.ok and len(summary.done) == 2, str(summary)
        for name, samples in expected.items():
            written, rate = timbre.read_audio(out / f"{name}.wav")
            assert rate == 24000
            np.testing.assert_array_equal(written[0], quantised(samples))


def test_command_line_runs_a_job_on_local_workers(test_models, corpus_in, tmp_path):
    folder, target = corpus_in
    out = tmp_path / "out"
    command = [sys.executable, "-m", "timbre.corpus", "convert", str(folder), "--out", str(out),
               "--model", str(test_models[1]), "--wavlm", str(test_models[0]), "--target", str(target),
               "--workers", "1", "--threads", str(EQUALITY_THREADS)]
    completed = subprocess.run(command, capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    assert "2 written, 0 skipped" in completed.stdout
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.wav")) == ["one.wav", "sub/two.wav"]
    failed = subprocess.run(command[:4] + [str(tmp_path / "none.wav")] + command[5:], capture_output=True, text=True)
    assert failed.returncode == 1
    assert "1 failed" in failed.stdout and "none.wav" in failed.stdout
