"""Corpus jobs: WavLM features or voice conversion of many audio files, on a
Dask cluster or in this process.

Each worker process keeps its networks loaded for all its tasks. Before any
file is handed out, every worker loads the job's networks: a bad model path,
a worker without the library, or one lost as it loads (Dask restarts a worker
that outgrows its memory limit), fails the job once, naming the workers. The
workers run the job at `threads` library threads (default: each machine's
cores shared out among its worker processes; Dask's nannies would otherwise
leave them at one) and get their count back after. Outputs are written under a
temporary name and renamed into place, so an output is whole or absent; an
output already there is skipped (unless overwrite=True), so a cut run resumes;
a file's failure, and the warnings given on it (a cut file, a short target),
are told in the returned Summary, not raised. A progress bar (tqdm where it is
installed, else a line per file) goes to stderr unless quiet=True; Dask's task
keys name the file each task works on. The tasks of a worker that dies are run
again by the scheduler on another worker, as many times as its
distributed.scheduler.allowed-failures allows (3 by default; a file whose
tasks killed that many workers is told as failed), and the temporary files
that killed attempts leave are removed once the job's tasks have ended. Inputs
at other rates than 16 kHz are resampled as timbre.WavLM does. A worker
imports NumPy before any task loads the library, so on the Debian build its
matrix products would run on NumPy's BLAS pool beside libtorch's (the library
warns then): start `dask worker` with LD_PRELOAD set to timbre.library_path(),
as python -m timbre.corpus --workers does for its own workers.
"""
from __future__ import annotations

import functools
import os
import uuid
from typing import Optional, Sequence, Union

import numpy as np

from .. import _library, _log
from .._errors import invalid
from .._paths import PathLike
from ..wavlm import LAST_LAYER, check_layer
from . import _files, _jobs, _run
from ._cache import clear as clear_cache
from ._summary import Outcome, Summary

Inputs = Union[PathLike, Sequence[PathLike]]


def _settings(device, precision, threads, overwrite):
    """What every task of one job shares; "job" tells the workers' thread counts of two jobs apart."""
    return {
        "device": device, "precision": precision, "threads": threads, "overwrite": overwrite, "job": uuid.uuid4().hex,
    }


def extract_features(
    client, inputs: Inputs, out_dir: PathLike, wavlm: PathLike, layer: int = LAST_LAYER, device: str = "cpu",
    precision: str = "float32", threads: Optional[int] = None, overwrite: bool = False, quiet: bool = False,
) -> Summary:
    """WavLM features at `layer` (as WavLM.features takes it) of each input (a
    folder of audio files of any format the library reads, or audio files) as
    out_dir/<name>.npy, float32 [frames, 1024]. client is a distributed.Client,
    or None to work in this process."""
    check_layer(layer)
    if layer != LAST_LAYER and not _library.has("wavlm_extract_layer_features"):
        # Refused before any task: this process's library stands for the workers'.
        raise _library.missing("wavlm_extract_layer_features", f"extract_features at layer {layer}")
    pairs = _files.plan(inputs, out_dir, ".npy")
    settings = _settings(device, precision, threads, overwrite)
    wavlm = str(_files.absolute(wavlm))
    load = functools.partial(_jobs.wavlm_network, wavlm, settings)
    return _run.run(client, _jobs.features, pairs, (wavlm, layer, settings), load, settings, quiet)


def convert(
    client, sources: Inputs, out_dir: PathLike, manifest: PathLike, wavlm: PathLike,
    target: Optional[PathLike] = None, embedding=None, device: str = "cpu", precision: str = "float32",
    threads: Optional[int] = None, overwrite: bool = False, quiet: bool = False,
) -> Summary:
    """Each source (a folder of audio files, or audio files) in the voice of
    `target` (an audio file) or of `embedding` (float32 [256] from
    VoiceConverter.speaker_embedding, or a .npy file of it), as
    out_dir/<name>.wav at 24 kHz. The target's embedding is computed once, by
    one worker (its warnings, such as a target too short, are shown here)."""
    if (target is None) == (embedding is None):
        raise invalid("corpus.convert: give either target or embedding")
    pairs = _files.plan(sources, out_dir, ".wav")
    settings = _settings(device, precision, threads, overwrite)
    manifest, wavlm = str(_files.absolute(manifest)), str(_files.absolute(wavlm))
    load = functools.partial(_jobs.converter, manifest, wavlm, settings)
    if target is not None:
        arguments = (str(_files.absolute(target)), manifest, wavlm, settings)
        if client is None:
            embedding, warned = _jobs.speaker_embedding(*arguments)
        else:
            embedding, warned = client.submit(_jobs.speaker_embedding, *arguments, pure=False).result()
        for text in warned:
            _log.warn(text)
    elif isinstance(embedding, (str, bytes, os.PathLike)):
        embedding = np.load(embedding)
    embedding = np.asarray(embedding, dtype=np.float32)
    return _run.run(client, _jobs.convert, pairs, (manifest, wavlm, embedding, settings), load, settings, quiet)


__all__ = ["Outcome", "Summary", "clear_cache", "convert", "extract_features"]
