"""Shared fixtures: the committed test files, the library's tool, and the
full-size test networks (made once per session, for the slow tests)."""
import os
import pathlib

import timbre  # before NumPy, so that the library's BLAS serves NumPy too

import pytest

from helpers import FIXTURES, run_cli


@pytest.fixture(scope="session")
def fixtures():
    assert (FIXTURES / "torchscript" / "linear3x2.pt").is_file(), f"no test fixtures under {FIXTURES}"
    return FIXTURES


@pytest.fixture(scope="session")
def cli():
    """The timbre tool built beside the library the package loaded ($TIMBRE_CLI overrides)."""
    path = pathlib.Path(os.environ.get("TIMBRE_CLI") or pathlib.Path(timbre.library_path()).parent / "timbre")
    assert path.is_file(), f"no timbre tool at {path}: build the timbre_cli target, or set TIMBRE_CLI"
    return path


@pytest.fixture(scope="session")
def test_models(cli, tmp_path_factory):
    """(WavLM checkpoint, FreeVC manifest): the untrained, seeded full-size
    networks, made once a session, or kept in the folder $TIMBRE_TEST_MODELS
    for as long as the tool that made them is the same file."""
    kept = os.environ.get("TIMBRE_TEST_MODELS")
    folder = pathlib.Path(kept) if kept else tmp_path_factory.mktemp("models")
    models = folder / "wavlm-test.pt", folder / "freevc-test.manifest"
    stamp, maker = folder / "made-by", f"{cli.resolve()} {cli.stat().st_mtime_ns}"
    if not (all(path.is_file() for path in models) and stamp.is_file() and stamp.read_text() == maker):
        folder.mkdir(parents=True, exist_ok=True)
        stamp.unlink(missing_ok=True)
        run_cli(cli, "make-test-models", folder)
        stamp.write_text(maker)
    return models


@pytest.fixture(autouse=True)
def _default_threads():
    """Each test leaves the default thread count behind, whatever it set."""
    yield
    timbre.set_num_threads(0)
