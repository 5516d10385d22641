"""Corpus jobs: WavLM features or voice conversion of many WAV files, on a Dask
cluster or in this process.

Each worker process keeps its networks loaded for all its tasks; outputs are
written under a temporary name and renamed into place, so an output is whole
or absent; an output already there is skipped (unless overwrite=True), so a cut
run resumes; a file's failure is told in the returned Summary, not raised.
Inputs are 16 kHz WAV files for now (see timbre.WavLM). Give the workers a
fixed library thread count (threads=): Dask's workers otherwise run on
OMP_NUM_THREADS=1, the default that its nannies set. A worker imports NumPy
before any task loads the library, so its matrix products would run on NumPy's
BLAS pool beside libtorch's (the library warns then): start `dask worker` with
LD_PRELOAD set to timbre.library_path(), as python -m timbre.corpus --workers
does for its own workers.
"""
import os

import numpy as np

from .._errors import Status, TimbreError, invalid
from . import _files, _jobs, _run
from ._cache import clear as clear_cache
from ._summary import Outcome, Summary

FEATURE_LAYER = 24  # the last layer, the only one the C interface gives


def _settings(device, precision, threads, overwrite):
    return {"device": device, "precision": precision, "threads": threads, "overwrite": overwrite}


def extract_features(
    client, inputs, out_dir, wavlm, layer=FEATURE_LAYER, device="cpu", precision="float32", threads=None,
    overwrite=False,
):
    """WavLM features of each input (a folder of WAV files, or WAV files) as
    out_dir/<name>.npy, float32 [frames, 1024]. client is a distributed.Client,
    or None to work in this process."""
    if layer != FEATURE_LAYER:
        raise TimbreError(
            f"extract_features: layer {layer} is not available; the library gives layer {FEATURE_LAYER} only",
            Status.UNSUPPORTED,
        )
    pairs = _files.plan(inputs, out_dir, ".npy")
    settings = _settings(device, precision, threads, overwrite)
    return _run.run(client, _jobs.features, pairs, os.fspath(wavlm), settings)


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
    manifest, wavlm = os.fspath(manifest), os.fspath(wavlm)
    if target is not None:
        arguments = (os.fspath(target), manifest, wavlm, settings)
        if client is None:
            embedding = _jobs.speaker_embedding(*arguments)
        else:
            embedding = client.submit(_jobs.speaker_embedding, *arguments, pure=False).result()
    elif isinstance(embedding, (str, bytes, os.PathLike)):
        embedding = np.load(embedding)
    embedding = np.asarray(embedding, dtype=np.float32)
    return _run.run(client, _jobs.convert, pairs, manifest, wavlm, embedding, settings)


__all__ = ["FEATURE_LAYER", "Outcome", "Summary", "clear_cache", "convert", "extract_features"]
