"""Voice conversion of audio that arrives in pieces: a microphone, a pipe, a
file read a little at a time."""
import ctypes

import numpy as np

from . import _arrays, _log
from ._errors import invalid, library_failure
from ._handle import Handle, Owner
from ._library import lib
from .voice import EMBEDDING_SIZE, _speaker


class _StreamOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_int32),
        ("block_ms", ctypes.c_int32),
        ("context_ms", ctypes.c_int32),
        ("lookahead_ms", ctypes.c_int32),
        ("crossfade_ms", ctypes.c_int32),
        ("sample_rate", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("reserved", ctypes.c_int32 * 9),
    ]


_declared = set()


def _library():
    """The library with the stream functions declared (once)."""
    library = lib()
    if id(library) not in _declared:
        floats = np.ctypeslib.ndpointer(dtype=np.float32, ndim=1, flags="C_CONTIGUOUS")
        count = ctypes.POINTER(ctypes.c_int32)
        for name, restype, argtypes in [
            ("timbre_stream_options_init", None, [ctypes.POINTER(_StreamOptions)]),
            ("timbre_stream_open", ctypes.c_void_p, [ctypes.c_void_p, floats, ctypes.POINTER(_StreamOptions)]),
            ("timbre_stream_push", ctypes.c_void_p, [ctypes.c_void_p, floats, ctypes.c_int32, count]),
            ("timbre_stream_flush", ctypes.c_void_p, [ctypes.c_void_p, count]),
            ("timbre_stream_latency_ms", ctypes.c_int32, [ctypes.c_void_p]),
            ("timbre_stream_close", None, [ctypes.c_void_p]),
        ]:
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = argtypes
        _declared.add(id(library))
    return library


class Stream(Owner):
    """A conversion by `converter` (a VoiceConverter, which must stay open) in
    the voice of `embedding` (VoiceConverter.speaker_embedding) of input at
    `rate` Hz over `channels`: push() pieces of any length, each returning the
    24 kHz mono output ready so far; flush() at the end returns the rest.

    block_ms, context_ms, lookahead_ms and crossfade_ms (multiples of 20, None
    for the library's defaults) set the blocks the stream converts; latency_ms
    is the time from a block's first input sample to its output. One thread at
    a time; many streams may share one converter.
    """

    output_rate = 24000

    def __init__(self, converter, embedding, rate=16000, channels=1, *, block_ms=None, context_ms=None,
                 lookahead_ms=None, crossfade_ms=None):
        _arrays.check_positive_rate(rate, "Stream")
        if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
            raise invalid(f"Stream: channels must be a positive integer, not {channels!r}")
        speaker = _speaker(embedding)
        library = _library()
        options = _StreamOptions()
        library.timbre_stream_options_init(ctypes.byref(options))
        options.sample_rate = rate
        options.channels = channels
        for name, value in [("block_ms", block_ms), ("context_ms", context_ms), ("lookahead_ms", lookahead_ms),
                            ("crossfade_ms", crossfade_ms)]:
            if value is not None:
                if isinstance(value, bool) or not isinstance(value, int):
                    raise invalid(f"Stream: {name} must be an integer number of milliseconds, not {value!r}")
                setattr(options, name, value)
        self._converter = converter
        self._library = library
        self.channels = channels
        self.rate = rate
        with converter._handle.use() as context:
            _log.before_call(library)
            pointer = library.timbre_stream_open(context, speaker, ctypes.byref(options))
            if not pointer:
                raise library_failure(library, "cannot open the stream", library.freevc_get_last_error)
        self._handle = Handle(pointer, library.timbre_stream_close, "this Stream")
        self.latency_ms = library.timbre_stream_latency_ms(pointer)

    def push(self, samples):
        """Takes the next input samples (1-D, or [channels, n]) and returns the
        float32 24 kHz output ready so far (often empty)."""
        if np.size(samples) == 0:
            return np.empty(0, dtype=np.float32)
        array = _arrays.signal(samples, "Stream.push")
        if array.shape[0] != self.channels and not (array.shape[0] == 1 and array.size % self.channels == 0):
            raise invalid(f"Stream.push: {array.shape[0]} channels given to a stream of {self.channels}")
        # The library takes frames interleaved.
        interleaved = np.ascontiguousarray(array.T).reshape(-1)
        return self._call("push", interleaved)

    def flush(self):
        """The end of the input: the rest of the output. The stream takes no
        input afterwards."""
        return self._call("flush", None)

    def _call(self, what, interleaved):
        library = self._library
        count = ctypes.c_int32(0)
        with self._converter._handle.use(), self._handle.use() as pointer:
            _log.before_call(library)
            if interleaved is None:
                block = library.timbre_stream_flush(pointer, ctypes.byref(count))
            else:
                block = library.timbre_stream_push(pointer, interleaved, interleaved.size, ctypes.byref(count))
            if not block:
                raise library_failure(library, f"Stream.{what} failed", library.freevc_get_last_error)
        return _arrays.take_floats(library, block, count.value)


__all__ = ["Stream"]
