"""What a corpus job shows while it runs."""
import io
import os
import sys

import numpy as np
import pytest

import timbre
from timbre.corpus import Outcome
from timbre.corpus._progress import Progress
from helpers import run_on_a_terminal

PACKAGE_PARENT = os.path.dirname(os.path.dirname(timbre.__file__))


@pytest.fixture
def done_corpus(tmp_path):
    """Three inputs whose outputs are there already: the job runs no network."""
    folder, out = tmp_path / "in", tmp_path / "out"
    folder.mkdir()
    out.mkdir()
    for name in ("a", "b", "c"):
        timbre.write_audio(folder / f"{name}.wav", np.zeros(800, dtype=np.float32), 16000)
        (out / f"{name}.npy").write_bytes(b"earlier run")
    return folder, out


def _run_on_a_terminal(arguments):
    """(exit status, what a terminal showed) of python -m timbre.corpus ARGUMENTS."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, TIMBRE_LIBRARY=timbre.library_path())
    return run_on_a_terminal([sys.executable, "-m", "timbre.corpus", *arguments], env)


@pytest.mark.parametrize("quiet", [False, True], ids=["progress", "quiet"])
def test_progress_on_a_terminal(done_corpus, quiet):
    folder, out = done_corpus
    status, shown = _run_on_a_terminal(
        ["features", str(folder), "--out", str(out), "--wavlm", "none.pt", *(["--quiet"] if quiet else [])]
    )
    assert status == 0, shown
    assert "0 written, 3 skipped" in shown
    assert ("3/3" in shown) != quiet


def test_plain_lines_without_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    stream = io.StringIO()
    progress = Progress(2, "features", stream=stream)
    progress.advance(Outcome("done", "a.wav", "a.npy"))
    progress.advance(Outcome("failed", "b.wav", "b.npy", "broken"))
    progress.close()
    assert stream.getvalue().splitlines() == ["features: 1/2 done a.wav", "features: 2/2 failed b.wav"]
