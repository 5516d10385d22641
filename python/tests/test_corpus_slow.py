"""Corpus jobs on the full-size test networks: the same results as the classes give, in this process and on Dask."""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import distributed
import numpy as np
import pytest

import timbre
from timbre import corpus
from timbre.corpus import __main__ as command_line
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


def hold_each_temporary_file(markers, seconds):
    """Run in a worker: each output stays under its temporary name for `seconds`
    before the rename, and markers/<pid> names the one this process holds."""
    import os
    import pathlib
    import time

    from timbre.corpus import _files

    whole = _files.write_whole

    def slowly(path, write):
        def written(temporary):
            write(temporary)
            (pathlib.Path(markers) / str(os.getpid())).write_text(str(temporary))
            time.sleep(seconds)

        whole(path, written)

    _files.write_whole = slowly


def held_temporary(markers, pid):
    """The temporary file worker `pid` holds now, or None."""
    marker = markers / str(pid)
    if not marker.is_file():
        return None
    path = pathlib.Path(marker.read_text())
    return path if path.is_file() else None


def test_worker_killed_mid_job_has_its_files_done_elsewhere(test_models, tmp_path):
    """Two worker processes; one is killed while it holds a half-done output.
    Its files are done again by the scheduler's retries: 12 outputs equal to
    the in-process run, no temporary file left, and a second run skips all."""
    folder = tmp_path / "corpus"
    for i in range(12):
        path = folder / ("nested" if i % 3 == 0 else "") / f"utterance{i:02}.wav"
        path.parent.mkdir(parents=True, exist_ok=True)
        timbre.write_audio(path, voice_signal(0.5 + 0.05 * i, seed=i), 16000)
    wavlm = test_models[0]
    expected = corpus.extract_features(None, folder, tmp_path / "in-process", wavlm, threads=2)
    assert len(expected.done) == 12, str(expected)
    outputs = sorted(pathlib.Path(p).relative_to(tmp_path / "in-process") for p in expected.done)
    corpus.clear_cache()

    out, markers = tmp_path / "out", tmp_path / "markers"
    markers.mkdir()
    before = os.environ.get("LD_PRELOAD")
    with command_line._client(argparse.Namespace(scheduler=None, workers=2, dashboard="127.0.0.1:0")) as client:
        pids = client.run(os.getpid)
        assert len(pids) == 2
        client.run(hold_each_temporary_file, str(markers), 1.0)
        summaries = []
        job = threading.Thread(
            target=lambda: summaries.append(corpus.extract_features(client, folder, out, wavlm, threads=2))
        )
        job.start()
        victim = min(pids.values())
        held = None
        while held is None and job.is_alive():
            time.sleep(0.02)
            held = held_temporary(markers, victim)
        assert held is not None, "the job ended before the worker held a temporary file"
        os.kill(victim, signal.SIGKILL)
        job.join()
        assert victim not in client.run(os.getpid).values()
        again = corpus.extract_features(client, folder, out, wavlm, threads=2)
    # The nanny set it again to restart the killed worker.
    assert os.environ.get("LD_PRELOAD") == before, "this process's later children would load the library"
    summary = summaries[0]
    assert summary.ok, str(summary)
    # A result the dead worker held unread is computed again: that file is then told as skipped.
    assert sorted(summary.done + summary.skipped) == sorted(str(out / relative) for relative in outputs)
    assert not held.exists()
    assert sorted(p.relative_to(out) for p in out.rglob("*") if p.is_file()) == outputs
    for relative in outputs:
        np.testing.assert_array_equal(np.load(out / relative), np.load(tmp_path / "in-process" / relative))
    assert again.done == [] and again.failed == {} and len(again.skipped) == 12


def test_summary_tells_the_warnings_and_failures_of_each_file(test_models, corpus_in, client, tmp_path):
    """A WAV file written to a pipe (its data size unknown) is read to its
    end, with the library's warning in the summary under its name; a cut WAV
    file and a file that is no audio each fail alone, with their reasons."""
    folder, _ = corpus_in
    whole = folder / "one.wav"
    data = whole.read_bytes()
    at = data.index(b"data") + 4
    streamed = tmp_path / "streamed.wav"
    streamed.write_bytes(data[:at] + b"\xff\xff\xff\xff" + data[at + 4:])
    cut = tmp_path / "cut.wav"
    cut.write_bytes(data[:-3200])
    broken = tmp_path / "broken.wav"
    broken.write_text("no RIFF here")
    out = tmp_path / "out"
    summary = corpus.extract_features(
        client, [streamed, whole, cut, broken], out, test_models[0], threads=EQUALITY_THREADS, quiet=True
    )
    assert sorted(summary.done) == [str(out / "one.npy"), str(out / "streamed.npy")]
    assert sorted(summary.failed) == sorted([str(cut), str(broken)])
    assert all(str(path) in summary.failed[str(path)] for path in (cut, broken))
    assert list(summary.warnings) == [str(streamed)]
    assert str(streamed) in summary.warnings[str(streamed)][0]
    np.testing.assert_array_equal(np.load(out / "streamed.npy"), np.load(out / "one.npy"))
