"""Audio files as float32 [channels, n] arrays, and their sample rates.

Every function that takes samples takes float values in [-1, 1], or PCM
integers scaled as audio libraries read them: int16 by 1/32768, int32 by
1/2**31, int8 by 1/128, uint8 as (x - 128) / 128; other integer types are refused.
"""
from __future__ import annotations

import ctypes
import os
from typing import Tuple

import numpy as np

from . import _arrays, _library, _log, _paths
from ._errors import Status, error, library_failure
from ._library import AudioData, lib
from ._paths import PathLike

# What write_audio writes, by extension in any letter case: the tool's 16-bit
# WAV, and FLAC where the library writes it (audio_write_file).
WRITTEN_FORMATS = {".wav": "WAV", ".flac": "FLAC"}


def read_audio(path: PathLike) -> Tuple[np.ndarray, int]:
    """Reads an audio file of any format the library reads (WAV of any PCM width or
    float, FLAC, Ogg, MP3, ...): (samples as float32 [channels, n], rate in Hz)."""
    raw_path = _paths.encoded(path, "read_audio")
    library = lib()
    record = AudioData()
    _log.before_call(library)
    if library.audio_read_file(raw_path, ctypes.byref(record)) != 0:
        raise library_failure(library, f"cannot read the audio file {os.fsdecode(path)!r}", path=raw_path)
    rate = record.sample_rate
    return _take_record(library, record), rate


def _interleaved(array):
    return np.ascontiguousarray(array.T).reshape(-1)


def _take_record(library, record):
    """The samples of a record the library filled, as [channels, n]; the record is freed."""
    try:
        if record.num_frames == 0:
            return np.empty((record.channels, 0), dtype=np.float32)
        interleaved = np.ctypeslib.as_array(record.samples, shape=(record.num_frames, record.channels))
        return interleaved.T.copy()
    finally:
        library.audio_free(ctypes.byref(record))


def resample_audio(samples: np.ndarray, rate: int, new_rate: int) -> np.ndarray:
    """`samples` (1-D, or [channels, n]) at `rate` Hz as float32 [channels, m] at
    `new_rate` Hz, through the library's band-limited resampler (audio_resample;
    TimbreError with status UNSUPPORTED when the library has none)."""
    array = _arrays.signal(samples, "resample_audio samples")
    _arrays.check_positive_rate(rate, "resample_audio")
    _arrays.check_positive_rate(new_rate, "resample_audio new rate")
    return _resampled(array, rate, new_rate, "resample_audio")


def network_input(samples, rate: int, network_rate: int, what: str) -> np.ndarray:
    """One channel of `samples` at `network_rate` Hz, as a network call takes it:
    channels averaged (as the library's file paths do), then brought from `rate`
    by the library's resampler when the rates differ."""
    _arrays.check_positive_rate(rate, what)
    mono = _arrays.mono(samples, f"{what} samples")
    if rate == network_rate:
        return mono
    return _resampled(mono[np.newaxis, :], rate, network_rate, what)[0]


def _resampled(array, rate, new_rate, what):
    """A checked [channels, n] array at another rate; `what` names the call in errors."""
    if not _library.has("audio_resample"):
        raise _library.missing("audio_resample", f"{what}: audio at {rate} Hz to {new_rate} Hz")
    library = lib()
    interleaved = _interleaved(array)
    source = library.audio_from_floats(interleaved, interleaved.size, int(rate), array.shape[0])
    record = AudioData()
    _log.before_call(library)
    if library.audio_resample(ctypes.byref(source), int(new_rate), ctypes.byref(record)) != 0:
        raise library_failure(library, f"{what}: resampling {array.shape} samples from {rate} Hz to {new_rate} Hz")
    return _take_record(library, record)


def write_audio(path: PathLike, samples: np.ndarray, rate: int) -> None:
    """Writes `samples` (1-D, or [channels, n]) at `rate` Hz as 16-bit PCM in the
    format the extension names: .wav (quantised as the tool writes its WAVs:
    clipped to [-1, 1], times 32767, truncated) or .flac (times 32768,
    rounded, so 16-bit samples read_audio gave are written back unchanged).
    Another extension is refused (UnsupportedError) before anything is written;
    the file is replaced whole or left as it was."""
    raw_path = _paths.encoded(path, "write_audio")
    name = os.fsdecode(raw_path)
    extension = os.path.splitext(name)[1].lower()
    kind = WRITTEN_FORMATS.get(extension)
    if kind is None:
        raise error(
            f"write_audio {name!r}: cannot write {extension or 'files without an extension'!r}; "
            f"the formats written are {', '.join(WRITTEN_FORMATS)}", Status.UNSUPPORTED,
        )
    array = _arrays.signal(samples, "write_audio samples")
    _arrays.check_positive_rate(rate, "write_audio")
    write = "audio_write_wav" if kind == "WAV" else "audio_write_file"
    if not _library.has(write):
        raise _library.missing(write, f"write_audio {name!r}")
    channels = array.shape[0]
    interleaved = _interleaved(array)
    library = lib()
    record = library.audio_from_floats(interleaved, interleaved.size, int(rate), channels)
    _log.before_call(library)
    if getattr(library, write)(raw_path, ctypes.byref(record)) != 0:
        raise library_failure(library, f"cannot write the {kind} file {name!r}")
