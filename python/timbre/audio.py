"""16-bit PCM WAV files as float32 [channels, n] arrays."""
import ctypes
import os

import numpy as np

from . import _arrays, _log, _paths
from ._errors import library_failure
from ._library import AudioData, lib


def read_audio(path):
    """Reads a 16-bit PCM WAV file: (samples as float32 [channels, n] in [-1, 1), rate in Hz)."""
    raw_path = _paths.encoded(path, "read_audio")
    library = lib()
    record = AudioData()
    _log.before_call(library)
    if library.audio_read_wav(raw_path, ctypes.byref(record)) != 0:
        raise library_failure(library, f"cannot read the WAV file {os.fsdecode(path)!r}")
    try:
        interleaved = np.ctypeslib.as_array(record.samples, shape=(record.num_frames, record.channels))
        return interleaved.T.copy(), record.sample_rate
    finally:
        library.audio_free(ctypes.byref(record))


def write_audio(path, samples, rate):
    """Writes `samples` (1-D, or [channels, n]) as a 16-bit PCM WAV file at `rate` Hz;
    values beyond [-1, 1] are clipped."""
    raw_path = _paths.encoded(path, "write_audio")
    array = _arrays.signal(samples, "write_audio samples")
    _arrays.check_positive_rate(rate, "write_audio")
    channels = array.shape[0]
    interleaved = np.ascontiguousarray(array.T).reshape(-1)
    library = lib()
    record = library.audio_from_floats(interleaved, interleaved.size, int(rate), channels)
    _log.before_call(library)
    if library.audio_write_wav(raw_path, ctypes.byref(record)) != 0:
        raise library_failure(library, f"cannot write the WAV file {os.fsdecode(path)!r}")
