"""The work on one file, as a worker runs it: networks from the process's cache,
outputs written whole, an output already there left alone, and any failure
returned as the file's outcome instead of ending the job; and what each worker
does once before and after a job (prepare, finish)."""
import os
import threading

import numpy as np

from .. import _log, audio, threads
from .._errors import TimbreError
from ..voice import VoiceConverter
from ..wavlm import WavLM
from . import _cache, _files
from ._summary import Outcome

# The thread count each worker had before the job under way, by job, restored by finish.
_saved_threads = {}
_saved_lock = threading.Lock()


def _reason(error):
    if isinstance(error, TimbreError):
        return f"{error} (status {error.status.name})"
    return f"{type(error).__name__}: {error}"


def _attempt(source, output, settings, work):
    if not settings["overwrite"] and os.path.exists(output):
        return Outcome("skipped", str(source), str(output))
    with _log.collected_warnings() as warned:
        try:
            count = settings["threads"]
            if count is not None and threads.get_num_threads() != count:  # a worker that joined mid-job
                _take_threads(settings["job"], count)
            work()
        except Exception as error:  # the file's failure, told in the summary
            return Outcome("failed", str(source), str(output), _reason(error), tuple(warned))
    return Outcome("done", str(source), str(output), warnings=tuple(warned))


def wavlm_network(wavlm, settings):
    return _cache.model(WavLM, str(wavlm), settings["device"], settings["precision"])


def converter(manifest, wavlm, settings):
    return _cache.model(VoiceConverter, str(manifest), str(wavlm), settings["device"], settings["precision"])


def prepare(job, load, settings, workers_here=0):
    """Before any file: loads the job's networks (so that a bad model, or a
    worker without the library, fails the job once, here), and sets the job's
    thread count: `settings["threads"]`, else this machine's cores shared out
    among its `workers_here` worker processes (none: left as it is)."""
    load()
    count = settings["threads"]
    if count is None and workers_here:
        count = max(1, len(os.sched_getaffinity(0)) // workers_here)
    if count is not None:
        _take_threads(job, count)


def _take_threads(job, count):
    """Sets the thread count for `job`, keeping the one before for finish."""
    with _saved_lock:
        _saved_threads.setdefault(job, threads.get_num_threads())
    threads.set_num_threads(count)


def prepare_worker(job, load, settings, workers_here):
    """prepare on a worker: None when ready, else what failed."""
    try:
        prepare(job, load, settings, workers_here)
    except Exception as error:
        return _reason(error)
    return None


def finish(job):
    """On one worker, after the job: the thread count it had before."""
    with _saved_lock:
        count = _saved_threads.pop(job, None)
    if count is not None:
        threads.set_num_threads(count)


def features(source, output, wavlm, layer, settings):
    """WavLM features at `layer` of one audio file into a float32 [frames, 1024] .npy file."""

    def work():
        samples, rate = audio.read_audio(source)
        values = wavlm_network(wavlm, settings).features(samples, rate, layer)

        def save(path):
            with open(path, "xb") as file:
                np.save(file, values)

        _files.write_whole(output, save)

    return _attempt(source, output, settings, work)


def speaker_embedding(target, manifest, wavlm, settings):
    """(the speaker embedding of one audio file, the warnings given on it);
    failures raise (the whole job needs it)."""
    with _log.collected_warnings() as warned:
        samples, rate = audio.read_audio(target)
        embedding = converter(manifest, wavlm, settings).speaker_embedding(samples, rate)
    return embedding, warned


def convert(source, output, manifest, wavlm, embedding, settings):
    """One audio file in the voice of `embedding`, into a 24 kHz 16-bit WAV file."""

    def work():
        samples, rate = audio.read_audio(source)
        network = converter(manifest, wavlm, settings)
        converted = network.convert(samples, rate, embedding=embedding)
        _files.write_whole(output, lambda path: audio.write_audio(path, converted, network.output_rate))

    return _attempt(source, output, settings, work)
