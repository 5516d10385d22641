"""The wheel as a user installs it: a fresh virtual environment without the
system's site packages, `pip install WHEEL[corpus]` (PyTorch from pip's index),
then features, a conversion, the tool and a two-worker Dask cluster, with no
variable naming the library and no checkout in sight. make test runs this with
the wheel `make wheel` built ($TIMBRE_WHEEL)."""
import json
import os
import pathlib
import shutil
import subprocess
import textwrap
import time

import numpy as np
import pytest

import timbre
from helpers import run_on_a_terminal, voice_signal

pytestmark = pytest.mark.wheel

# What the user's shell would not have set.
_OURS = ("TIMBRE_LIBRARY", "TIMBRE_CLI", "TIMBRE_TEST_MODELS", "PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH")


@pytest.fixture(scope="module")
def user(tmp_path_factory):
    """(the venv's bin folder, an environment as a user's shell has it, a working folder)."""
    wheel = os.environ.get("TIMBRE_WHEEL")
    if not wheel:
        pytest.skip("no $TIMBRE_WHEEL: make test runs this on the wheel that make wheel builds")
    root = tmp_path_factory.mktemp("user")
    env = {k: v for k, v in os.environ.items() if k not in _OURS and not k.startswith("VIRTUAL_ENV")}
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(root / "venv")], check=True, env=env)
    bin_folder = root / "venv" / "bin"
    installed = subprocess.run(
        [str(bin_folder / "pip"), "install", "-q", "--disable-pip-version-check", f"{wheel}[corpus]"],
        env=env, capture_output=True, text=True, timeout=3000,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    work = root / "work"
    work.mkdir()
    yield bin_folder, env, work
    shutil.rmtree(root)  # some 6 GB of PyTorch installed a run


def run(command, user, **options):
    _, env, work = user
    completed = subprocess.run(command, env=env, cwd=work, capture_output=True, text=True, timeout=1200, **options)
    assert completed.returncode == 0, f"{command} failed:\n{completed.stdout}\n{completed.stderr}"
    return completed


def test_the_tool_runs_from_the_venv(user):
    bin_folder, _, _ = user
    shown = run([str(bin_folder / "timbre"), "--help"], user)
    assert "features" in shown.stdout + shown.stderr
    again = run([str(bin_folder / "python"), "-m", "timbre", "--help"], user)
    assert again.stdout == shown.stdout


def test_audio_and_download_libraries_are_the_systems(user):
    """The wheel carries the library and the tools but no copy of libsndfile,
    libsoxr or libcurl (system requirements, as the README says): each of those
    resolves to the system's, libtorch to the installed torch package, and
    nothing is missing."""
    bin_folder, env, _ = user
    site = next((bin_folder.parent / "lib").glob("python3*/site-packages"))
    package = site / "timbre"
    assert sorted(p.name for p in package.rglob("*.so*")) == ["libtimbre.so"]
    resolved = {}
    for binary in (package / "libtimbre.so", package / "bin" / "timbre", package / "bin" / "timbre-model-tools"):
        for line in run(["ldd", str(binary)], user).stdout.splitlines():
            name, arrow, where = line.strip().partition(" => ")
            if arrow:
                assert "not found" not in where, f"{binary}: {line}"
                resolved[name] = pathlib.Path(where.split(" (")[0]).resolve()
    for name, where in resolved.items():
        if name.startswith(("libsndfile", "libsoxr", "libcurl")):
            assert str(where).startswith(("/lib/", "/usr/lib/")), f"{name} => {where}"
        if name.startswith(("libtorch", "libc10")):
            assert where.parent == (site / "torch" / "lib").resolve(), f"{name} => {where}"
    assert {"libsndfile", "libsoxr", "libcurl", "libtorch_cpu", "libc10"} <= {name.split(".so")[0] for name in resolved}


def test_features_and_conversion_need_no_variable(user, test_models):
    bin_folder, _, work = user
    wavlm, manifest = test_models
    timbre.write_audio(work / "source.wav", voice_signal(1.0, seed=1), 16000)
    timbre.write_audio(work / "target.wav", voice_signal(2.0, seed=2), 16000)
    script = textwrap.dedent(f"""
        import timbre
        source, rate = timbre.read_audio("source.wav")
        target, _ = timbre.read_audio("target.wav")
        with timbre.WavLM({str(wavlm)!r}) as wavlm:
            print(wavlm.features(source, rate).shape)
        with timbre.VoiceConverter({str(manifest)!r}, {str(wavlm)!r}) as converter:
            converted = converter.convert(source, rate, target, rate)
        timbre.write_audio("converted.wav", converted, converter.output_rate)
        print(timbre.library_path())
    """)
    shown = run([str(bin_folder / "python"), "-c", script], user).stdout.split("\n")
    assert shown[0] == "(49, 1024)"
    site = pathlib.Path(shown[1]).parent.parent
    assert pathlib.Path(shown[1]) == site / "timbre" / "libtimbre.so"
    assert str(bin_folder.parent) in shown[1]
    converted, rate = timbre.read_audio(work / "converted.wav")
    assert rate == 24000 and converted.shape[1] > 20000 and np.abs(converted).max() > 0


def test_a_corpus_job_on_a_two_worker_cluster(user, test_models, tmp_path):
    bin_folder, env, work = user
    corpus = work / "corpus"
    corpus.mkdir()
    for name, seconds in (("a", 1.0), ("b", 1.2), ("c", 0.8)):
        timbre.write_audio(corpus / f"{name}.wav", voice_signal(seconds, seed=3), 16000)
    scheduler_file = tmp_path / "scheduler.json"
    dask = str(bin_folder / "dask")
    processes = [
        subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                          "127.0.0.1:0", "--scheduler-file", str(scheduler_file)], env=env, cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    ]
    try:
        address = _scheduler_address(scheduler_file)
        processes.append(subprocess.Popen(
            [dask, "worker", "--nworkers", "2", "--nthreads", "1", "--memory-limit", "0", "--scheduler-file",
             str(scheduler_file), "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"],
            env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        _wait_for_workers(bin_folder, user, address, 2)
        # On a terminal, as a user watches it: the progress bar of the corpus extra's tqdm, then the summary.
        status, shown = run_on_a_terminal(
            [str(bin_folder / "python"), "-m", "timbre.corpus", "features", str(corpus), "--out",
             str(work / "features"), "--wavlm", str(test_models[0]), "--scheduler", address], env, cwd=work)
        assert status == 0, shown
        assert "3 written, 0 skipped (already there), 0 failed" in shown
        assert 0 <= shown.find("3/3") < shown.index("3 written"), shown
        for name in ("a", "b", "c"):
            assert np.load(work / "features" / f"{name}.npy").shape[1] == 1024
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            process.wait(timeout=60)


def _scheduler_address(scheduler_file):
    for _ in range(600):
        if scheduler_file.is_file() and scheduler_file.stat().st_size:
            return json.loads(scheduler_file.read_text())["address"]
        time.sleep(0.5)
    pytest.fail("the scheduler wrote no address in 5 minutes")


def _wait_for_workers(bin_folder, user, address, count):
    code = f"from distributed import Client; Client({address!r}, timeout=300).wait_for_workers({count}, timeout=600)"
    run([str(bin_folder / "python"), "-c", code], user)
