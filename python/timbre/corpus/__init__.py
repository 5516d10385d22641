"""Corpus jobs: WavLM features or voice conversion of many WAV files, on a Dask
cluster or in this process.

Each worker process keeps its networks loaded for all its tasks; outputs are
written under a temporary name and renamed into place, so an output is whole
or absent; an output already there is skipped (unless overwrite=True), so a cut
run resumes; a file's failure is told in the returned Summary, not raised. The
tasks of a worker that dies are run again by the scheduler on another worker,
as many times as its distributed.scheduler.allowed-failures allows (3 by
default; a file whose tasks killed that many workers is told as failed), and
the temporary files that killed attempts leave are removed once the job's tasks
have ended. Inputs at other rates than 16 kHz are resampled as timbre.WavLM
does. Give the workers a fixed library thread count (threads=): Dask's workers
otherwise run on OMP_NUM_THREADS=1, the default that its nannies set. A worker
imports NumPy before any task loads the library, so its matrix products would
run on NumPy's BLAS pool beside libtorch's (the library warns then): start
`dask worker` with LD_PRELOAD set to timbre.library_path(), as python -m
timbre.corpus --workers does for its own workers.
"""
import os

import numpy as np

from .. import _library
from .._errors import invalid
from ..wavlm import LAST_LAYER, check_layer
from . import _files, _jobs, _run
from ._cache import clear as clear_cache
from ._summary import Outcome, Summary


def _settings(device, precision, threads, overwrite):
    return {"device": device, "precision": precision, "threads": threads, "overwrite": overwrite}


def extract_features(
    client, inputs, out_dir, wavlm, layer=LAST_LAYER, device="cpu", precision="float32", threads=None,
    overwrite=False,
):
    """WavLM features at `layer` (as WavLM.features takes it) of each input (a
    folder of WAV files, or WAV files) as out_dir/<name>.npy, float32 [frames,
    1024]. client is a distributed.Client, or None to work in this process."""
    check_layer(layer)
    if layer != LAST_LAYER and not _library.has("wavlm_extract_layer_features"):
        # Refused before any task: this process's library stands for the workers'.
        raise _library.missing("wavlm_extract_layer_features", f"extract_features at layer {layer}")
    pairs = _files.plan(inputs, out_dir, ".npy")
    settings = _settings(device, precision, threads, overwrite)
    return _run.run(client, _jobs.features, pairs, str(_files.absolute(wavlm)), layer, settings)


def convert(
    client, sources, out_dir, manifest, wavlm, target=None, embedding=None, device="cpu", precision="float32",
    threads=None, overwrite=False,
):
    """Each source (a folder of WAV files, or WAV files) in the voice of `target`
    (a WAV file) or of `embedding` (float32 [256] from
    VoiceConverter.speaker_embedding, or a .npy file of it), as out_dir/<name>.wav
    at 24 kHz. The target's embedding is computed once, by one worker."""
    if (target is None) == (embedding is None):
        raise invalid("corpus.convert: give either target or embedding")
    pairs = _files.plan(sources, out_dir, ".wav")
    settings = _settings(device, precision, threads, overwrite)
    manifest, wavlm = str(_files.absolute(manifest)), str(_files.absolute(wavlm))
    if target is not None:
        arguments = (str(_files.absolute(target)), manifest, wavlm, settings)
        if client is None:
            embedding = _jobs.speaker_embedding(*arguments)
        else:
            embedding = client.submit(_jobs.speaker_embedding, *arguments, pure=False).result()
    elif isinstance(embedding, (str, bytes, os.PathLike)):
        embedding = np.load(embedding)
    embedding = np.asarray(embedding, dtype=np.float32)
    return _run.run(client, _jobs.convert, pairs, manifest, wavlm, embedding, settings)


__all__ = ["Outcome", "Summary", "clear_cache", "convert", "extract_features"]
