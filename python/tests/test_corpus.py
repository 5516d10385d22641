"""Corpus jobs without a network: the plan of outputs, skipping, failures, whole outputs."""
import argparse
import contextlib
import os
import pathlib

import distributed
import numpy as np
import pytest

import timbre
from timbre import corpus
from timbre.corpus import _files
from timbre.corpus import __main__ as command_line

from helpers import expected_openblas, openblas_folders


@pytest.fixture
def wavs(tmp_path):
    """A folder of 16 kHz WAV files, nested, beside a file that is no WAV file."""
    folder = tmp_path / "in"
    for relative in ("a.wav", "sub/b.wav", "sub/deeper/c.WAV"):
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        timbre.write_audio(path, np.zeros(800, dtype=np.float32), 16000)
    (folder / "notes.txt").write_text("not audio")
    return folder


def test_folder_is_mirrored_under_the_output(wavs, tmp_path):
    out = tmp_path / "out"
    pairs = _files.plan(wavs, out, ".npy")
    assert pairs == [
        (wavs / "a.wav", out / "a.npy"),
        (wavs / "sub" / "b.wav", out / "sub" / "b.npy"),
        (wavs / "sub" / "deeper" / "c.WAV", out / "sub" / "deeper" / "c.npy"),
    ]


def test_files_are_named_by_their_stem_and_clashes_refused(wavs, tmp_path):
    out = tmp_path / "out"
    assert _files.plan([wavs / "a.wav", str(wavs / "sub" / "b.wav")], out, ".wav") == [
        (wavs / "a.wav", out / "a.wav"),
        (wavs / "sub" / "b.wav", out / "b.wav"),
    ]
    (wavs / "sub" / "a.wav").write_bytes((wavs / "a.wav").read_bytes())
    with pytest.raises(ValueError, match="a.wav"):
        _files.plan([wavs / "a.wav", wavs / "sub" / "a.wav"], out, ".wav")


def test_whole_output_or_none(tmp_path):
    path = tmp_path / "deep" / "out.bin"

    def fail(temporary):
        temporary.write_bytes(b"half")
        raise OSError("disk full")

    with pytest.raises(OSError):
        _files.write_whole(path, fail)
    assert list((tmp_path / "deep").iterdir()) == []
    _files.write_whole(path, lambda temporary: temporary.write_bytes(b"whole"))
    assert path.read_bytes() == b"whole"
    assert [p.name for p in (tmp_path / "deep").iterdir()] == ["out.bin"]


@pytest.fixture(params=["in-process", "dask"])
def client(request):
    if request.param == "in-process":
        yield None
        return
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=None) as dask:
        yield dask


def test_existing_outputs_are_skipped_untouched(wavs, tmp_path, client):
    """Nothing is left to do: the WavLM checkpoint (absent here) is never loaded."""
    out = tmp_path / "out"
    pairs = _files.plan(wavs, out, ".npy")
    for _, output in pairs:
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_bytes(b"earlier run")
    summary = corpus.extract_features(client, wavs, out, tmp_path / "missing-wavlm.pt")
    assert summary.ok and summary.done == []
    assert sorted(summary.skipped) == sorted(str(o) for _, o in pairs)
    assert all(output.read_bytes() == b"earlier run" for _, output in pairs)


def test_failures_are_told_in_the_summary(wavs, tmp_path, client):
    (wavs / "broken.wav").write_text("no RIFF here")
    out = tmp_path / "out"
    checkpoint = tmp_path / "missing-wavlm.pt"
    summary = corpus.extract_features(client, [wavs / "broken.wav", wavs / "a.wav"], out, checkpoint)
    assert not summary.ok and summary.done == [] and summary.skipped == []
    assert set(summary.failed) == {str(wavs / "broken.wav"), str(wavs / "a.wav")}
    assert str(wavs / "broken.wav") in summary.failed[str(wavs / "broken.wav")]
    assert str(checkpoint) in summary.failed[str(wavs / "a.wav")]
    assert "2 failed" in str(summary)
    assert not out.exists() or list(out.rglob("*")) == []


def test_layers_need_the_library_function(wavs, tmp_path, monkeypatch):
    """Without wavlm_extract_layer_features only the last layer is there: the
    job is refused before any file is read."""
    from timbre import _library

    monkeypatch.setattr(_library, "has", lambda name: False)
    with pytest.raises(timbre.TimbreError) as raised:
        corpus.extract_features(None, wavs, tmp_path / "out", tmp_path / "wavlm.pt", layer=12)
    assert raised.value.status == timbre.Status.UNSUPPORTED
    assert "layer 12" in str(raised.value) and "wavlm_extract_layer_features" in str(raised.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("layer", [-1, 25, 12.0, True, "12"])
def test_bad_layer_is_refused(wavs, tmp_path, layer):
    with pytest.raises(timbre.TimbreError) as raised:
        corpus.extract_features(None, wavs, tmp_path / "out", tmp_path / "wavlm.pt", layer=layer)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert repr(layer) in str(raised.value)


def test_leftovers_of_killed_attempts_are_removed(wavs, tmp_path, client):
    """A process killed mid-write leaves its temporary file; the job removes
    those of its own outputs once its tasks have ended, and nothing else."""
    out = tmp_path / "out"
    pairs = _files.plan(wavs, out, ".npy")
    for _, output in pairs:
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_bytes(b"earlier run")
    tag = "0123456789abcdef" * 2
    leftovers = [out / f".a.npy.{tag}.partial.npy", out / "sub" / "deeper" / f".c.npy.{tag}.partial.npy"]
    others = [
        out / ".a.npy.not-a-tag.partial.npy",
        out / f".a.npy.{tag}.partial.wav",
        out / f".z.npy.{tag}.partial.npy",  # no output of this job
        out / "sub" / f".a.npy.{tag}.partial.npy",
        out / "a.npy.partial.npy",
    ]
    for path in [*leftovers, *others]:
        path.write_bytes(b"half")
    summary = corpus.extract_features(client, wavs, out, tmp_path / "missing-wavlm.pt")
    assert len(summary.skipped) == len(pairs)
    assert not any(path.exists() for path in leftovers)
    assert all(path.read_bytes() == b"half" for path in others)


def test_relative_paths_are_made_absolute_for_the_workers(wavs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert _files.plan(["in/a.wav"], "out", ".npy") == [(tmp_path / "in" / "a.wav", tmp_path / "out" / "a.npy")]
    assert _files.plan("in", "out", ".npy")[0] == (tmp_path / "in" / "a.wav", tmp_path / "out" / "a.npy")


@pytest.mark.parametrize("where", ["in-process", "scheduler"])
def test_command_line_takes_a_list_file(wavs, tmp_path, capsys, where):
    """Inputs from a list file (blank lines ignored) and from the command line,
    in this process or on the scheduler at an address."""
    out = tmp_path / "out"
    out.mkdir()
    for name in ("a", "b", "c"):
        (out / f"{name}.npy").write_bytes(b"earlier run")
    listed = tmp_path / "files.txt"
    listed.write_text(f"{wavs / 'sub' / 'b.wav'}\n\n{wavs / 'sub' / 'deeper' / 'c.WAV'}\n")
    arguments = ["features", str(wavs / "a.wav"), "--list", str(listed), "--out", str(out), "--wavlm", "none.pt"]
    with contextlib.ExitStack() as stack:
        if where == "scheduler":
            cluster = distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=None)
            stack.enter_context(cluster)
            arguments += ["--scheduler", cluster.scheduler_address]
        assert command_line.main(arguments) == 0
    assert "0 written, 3 skipped" in capsys.readouterr().out
    with pytest.raises(SystemExit) as stopped:
        command_line.main(["features", "--list", str(tmp_path / "none.txt"), "--out", str(out), "--wavlm", "w.pt"])
    assert "none.txt" in str(stopped.value)


@pytest.mark.parametrize("voice", [{}, {"target": "t.wav", "embedding": np.zeros(256)}], ids=["neither", "both"])
def test_conversion_needs_one_voice(wavs, tmp_path, voice):
    with pytest.raises(timbre.TimbreError) as raised:
        corpus.convert(None, wavs, tmp_path / "out", "m.manifest", "w.pt", **voice)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT


def test_local_workers_run_on_the_library_blas():
    """The command line's workers import NumPy before any task loads the
    library; preloaded, the library's BLAS is still the one they use."""
    arguments = argparse.Namespace(scheduler=None, workers=1)
    before = os.environ.get("LD_PRELOAD")
    with command_line._client(arguments) as client:
        assert os.environ.get("LD_PRELOAD") == before  # this process's later children are left alone
        maps = client.run(pathlib.Path("/proc/self/maps").read_text)
    assert [openblas_folders(text) for text in maps.values()] == [expected_openblas()]
