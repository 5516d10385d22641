"""The work on one file, as a worker runs it: networks from the process's cache,
outputs written whole, an output already there left alone, and any failure
returned as the file's outcome instead of ending the job."""
import os

import numpy as np

from .. import audio, threads
from .._errors import TimbreError
from ..voice import VoiceConverter
from ..wavlm import WavLM
from . import _cache, _files
from ._summary import Outcome


def _reason(error):
    if isinstance(error, TimbreError):
        return f"{error} (status {error.status.name})"
    return f"{type(error).__name__}: {error}"


def _attempt(source, output, settings, work):
    if not settings["overwrite"] and os.path.exists(output):
        return Outcome("skipped", str(source), str(output))
    try:
        if settings["threads"] is not None:
            threads.set_num_threads(settings["threads"])
        work()
    except Exception as error:  # the file's failure, told in the summary
        return Outcome("failed", str(source), str(output), _reason(error))
    return Outcome("done", str(source), str(output))


def features(source, output, wavlm, layer, settings):
    """WavLM features at `layer` of one WAV file into a float32 [frames, 1024] .npy file."""

    def work():
        samples, rate = audio.read_audio(source)
        network = _cache.model(WavLM, str(wavlm), settings["device"], settings["precision"])
        values = network.features(samples, rate, layer)

        def save(path):
            with open(path, "xb") as file:
                np.save(file, values)

        _files.write_whole(output, save)

    return _attempt(source, output, settings, work)


def _converter(manifest, wavlm, settings):
    return _cache.model(VoiceConverter, str(manifest), str(wavlm), settings["device"], settings["precision"])


def speaker_embedding(target, manifest, wavlm, settings):
    """The speaker embedding of one WAV file; failures raise (the whole job needs it)."""
    if settings["threads"] is not None:
        threads.set_num_threads(settings["threads"])
    samples, rate = audio.read_audio(target)
    return _converter(manifest, wavlm, settings).speaker_embedding(samples, rate)


def convert(source, output, manifest, wavlm, embedding, settings):
    """One WAV file in the voice of `embedding`, into a 24 kHz 16-bit WAV file."""

    def work():
        samples, rate = audio.read_audio(source)
        converter = _converter(manifest, wavlm, settings)
        converted = converter.convert(samples, rate, embedding=embedding)
        _files.write_whole(output, lambda path: audio.write_audio(path, converted, converter.output_rate))

    return _attempt(source, output, settings, work)
