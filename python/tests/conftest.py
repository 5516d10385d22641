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
    """(WavLM checkpoint, FreeVC manifest): the untrained, seeded full-size networks."""
    folder = tmp_path_factory.mktemp("models")
    run_cli(cli, "make-test-models", folder)
    return folder / "wavlm-test.pt", folder / "freevc-test.manifest"


@pytest.fixture(autouse=True)
def _default_threads():
    """Each test leaves the default thread count behind, whatever it set."""
    yield
    timbre.set_num_threads(0)
