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


@pytest.mark.parametrize("inside", [".", "sub", "converted", "link"])
def test_output_folder_inside_the_input_folder_is_refused(wavs, tmp_path, inside):
    """A rerun would take the job's own outputs as inputs."""
    out = wavs / inside
    if inside == "link":
        out = tmp_path / "link"
        out.symlink_to(wavs / "sub")
    before = sorted(str(p) for p in wavs.rglob("*"))
    with pytest.raises(timbre.InvalidArgumentError, match="lies inside the input folder"):
        _files.plan(wavs, out, ".wav")
    assert sorted(str(p) for p in wavs.rglob("*")) == before
    assert _files.plan(wavs, tmp_path / "elsewhere", ".wav")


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
    """Each file's failure, here past a stand-in for the job's check of its
    networks (a checkpoint that goes missing after it)."""
    from timbre.corpus import _jobs, _run

    (wavs / "broken.wav").write_text("no RIFF here")
    out = tmp_path / "out"
    checkpoint = tmp_path / "missing-wavlm.pt"
    settings = {"device": "cpu", "precision": "float32", "threads": None, "overwrite": False, "job": "test"}
    pairs = _files.plan([wavs / "broken.wav", wavs / "a.wav"], out, ".npy")
    summary = _run.run(client, _jobs.features, pairs, (str(checkpoint), 24, settings), lambda: None, settings, True)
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
    arguments = argparse.Namespace(scheduler=None, workers=1, dashboard="127.0.0.1:0")
    before = os.environ.get("LD_PRELOAD")
    with command_line._client(arguments) as client:
        assert os.environ.get("LD_PRELOAD") == before  # this process's later children are left alone
        maps = client.run(pathlib.Path("/proc/self/maps").read_text)
    assert [openblas_folders(text) for text in maps.values()] == [expected_openblas()]


def test_a_bad_model_fails_the_job_once(wavs, tmp_path, client):
    """Before any file is handed out: one error naming the checkpoint, no file's
    failure, no output."""
    out = tmp_path / "out"
    checkpoint = tmp_path / "missing-wavlm.pt"
    with pytest.raises(timbre.TimbreError) as raised:
        corpus.extract_features(client, wavs, out, checkpoint, quiet=True)
    assert str(checkpoint) in str(raised.value)
    if client is None:
        assert isinstance(raised.value, FileNotFoundError)
    assert not out.exists() or list(out.rglob("*")) == []


def test_a_worker_without_the_library_fails_the_job_once(wavs, tmp_path, monkeypatch):
    """Its load fails before any file is handed out: one error naming where it
    looked, no file's failure, no output."""
    missing = tmp_path / "nowhere" / "libtimbre.so"
    with monkeypatch.context() as worker_environment:
        worker_environment.setenv("TIMBRE_LIBRARY", str(missing))
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster, distributed.Client(cluster) as dask:
        with pytest.raises(timbre.TimbreError) as raised:
            corpus.extract_features(dask, wavs, tmp_path / "out", tmp_path / "wavlm.pt", quiet=True)
    assert str(missing) in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_a_worker_lost_while_loading_fails_the_job(wavs, tmp_path):
    """A worker that dies as it loads the networks (as one that outgrows Dask's
    memory limit, which its nanny restarts under another address) fails the
    job, naming it, where the job would wait for it for ever; no file is mapped."""
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as dask:
        address = next(iter(dask.scheduler_info()["workers"]))
        settings = {"device": "cpu", "precision": "float32", "threads": None, "overwrite": False, "job": "test"}
        pairs = _files.plan(wavs, tmp_path / "out", ".npy")
        with pytest.raises(timbre.TimbreError) as raised:
            corpus._run.run(dask, _threads_job, pairs, (settings,), lambda: os._exit(1), settings, quiet=True)
    assert address in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_folder_scan_takes_every_format_the_library_reads(wavs, tmp_path):
    for name in ("d.flac", "e.ogg", "f.mp3", "g.aiff"):
        (wavs / name).write_bytes(b"")
    found = {source.name for source, _ in _files.plan(wavs, tmp_path / "out", ".npy")}
    assert found == {"a.wav", "b.wav", "c.WAV", "d.flac", "e.ogg", "f.mp3", "g.aiff"}


@pytest.mark.parametrize("where", ["missing-folder", "output-is-a-folder", "output-under-a-file"])
def test_inputs_and_outputs_are_checked_before_any_network(wavs, tmp_path, where):
    inputs, out = wavs, tmp_path / "out"
    if where == "missing-folder":
        inputs = tmp_path / "no-such-folder"
    elif where == "output-is-a-folder":
        (out / "a.npy").mkdir(parents=True)
    else:
        out.write_text("a file where the output folder should be")
    with pytest.raises(OSError) as raised:
        corpus.extract_features(None, inputs, out, tmp_path / "missing-wavlm.pt", quiet=True)
    assert "missing-wavlm" not in str(raised.value)


@pytest.mark.parametrize(
    "arguments, message",
    [(["--workers", "0"], "--workers"), (["--threads", "0"], "--threads")],
    ids=["no-worker", "no-thread"],
)
def test_command_line_usage_errors(wavs, tmp_path, capsys, arguments, message):
    with pytest.raises(SystemExit) as stopped:
        command_line.main(["features", str(wavs), "--out", str(tmp_path / "o"), "--wavlm", "w.pt", *arguments])
    assert stopped.value.code == 2 and message in capsys.readouterr().err


def test_command_line_refuses_a_missing_input_folder(tmp_path, capsys):
    with pytest.raises(SystemExit) as stopped:
        command_line.main(["features", str(tmp_path / "none"), "--out", str(tmp_path / "o"), "--wavlm", "w.pt"])
    assert stopped.value.code == 2 and str(tmp_path / "none") in capsys.readouterr().err


def test_local_dashboard_listens_on_this_machine_only(wavs):
    arguments = argparse.Namespace(scheduler=None, workers=1, dashboard="127.0.0.1:0")
    with command_line._client(arguments) as client:
        assert client.scheduler_info()["address"].startswith("tcp://127.0.0.1:")
        assert "127.0.0.1" in client.dashboard_link
    assert command_line._arguments(["features", str(wavs), "--out", "o", "--wavlm", "w"]).dashboard == "127.0.0.1:8787"


def _threads_job(source, output, settings):
    """A job that tells the thread count it ran at."""
    return corpus.Outcome("failed", str(source), str(output), str(timbre.get_num_threads()))


def test_thread_count_is_set_for_the_job_and_restored(wavs, tmp_path, client):
    timbre.set_num_threads(3)
    settings = {"device": "cpu", "precision": "float32", "threads": 2, "overwrite": False, "job": "test"}
    pairs = _files.plan(wavs, tmp_path / "out", ".npy")
    summary = corpus._run.run(client, _threads_job, pairs, (settings,), lambda: None, settings, quiet=True)
    assert set(summary.failed.values()) == {"2"}
    assert timbre.get_num_threads() == 3


def test_dask_task_keys_name_the_file(wavs, tmp_path, monkeypatch):
    keys = []
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as dask:
        mapped = dask.map

        def recording(*arguments, **options):
            keys.extend(options["key"])
            return mapped(*arguments, **options)

        monkeypatch.setattr(dask, "map", recording)
        settings = {"device": "cpu", "precision": "float32", "threads": None, "overwrite": False, "job": "test"}
        pairs = _files.plan(wavs, tmp_path / "out", ".npy")
        corpus._run.run(dask, _threads_job, pairs, (settings,), lambda: None, settings, quiet=True)
    assert [key.split("-")[1] for key in keys] == ["a.wav", "b.wav", "c.WAV"]
    assert len(set(keys)) == len(keys)


def _warning_job(source, output, settings):
    """A job whose work on one file gives a warning, as a short or cut input does."""
    from timbre import _log
    from timbre.corpus import _jobs

    return _jobs._attempt(source, output, settings, lambda: _log.warn(f"{source}: cut short"))


def test_warnings_of_each_file_are_in_the_summary(wavs, tmp_path, client, recwarn):
    settings = {"device": "cpu", "precision": "float32", "threads": None, "overwrite": False, "job": "test"}
    pairs = _files.plan([wavs / "a.wav"], tmp_path / "out", ".npy")
    summary = corpus._run.run(client, _warning_job, pairs, (settings,), lambda: None, settings, quiet=True)
    assert summary.warnings == {str(wavs / "a.wav"): [f"{wavs / 'a.wav'}: cut short"]}
    assert "cut short" in str(summary)
    assert len(recwarn) == 0  # told in the summary, not again in a log
