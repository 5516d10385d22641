"""WavLM Large content features of 16 kHz audio."""
import ctypes
import os

from . import _arrays, _log, _options, _paths
from ._errors import library_failure
from ._handle import Handle, Owner
from ._library import lib


class WavLM(Owner):
    """A WavLM Large network loaded from a framework checkpoint (zip or legacy format).

    device is "cpu" or "cuda" (the CPU when no usable CUDA device is present);
    precision is "float32" or "bfloat16" (products in bfloat16, which needs a
    CPU with its instructions). The handle may serve several threads at once;
    close() (or the end of a with block) waits for their calls.
    """

    input_rate = 16000
    frame_samples = 320  # one feature vector per 20 ms
    minimum_samples = 400

    def __init__(self, checkpoint, device="cpu", precision="float32"):
        raw_path = _paths.encoded(checkpoint, "WavLM checkpoint")
        library = lib()
        options = _options.load_options(library, device, precision)
        _log.before_call(library)
        pointer = library.wavlm_load_with_options(raw_path, ctypes.byref(options))
        if not pointer:
            raise library_failure(
                library, f"cannot load the WavLM checkpoint {os.fsdecode(raw_path)!r}", library.wavlm_get_last_error
            )
        self.checkpoint = os.fsdecode(raw_path)
        self._library = library
        self._handle = Handle(pointer, library.wavlm_unload, "this WavLM")

    def features(self, samples, rate):
        """Features of `samples` (1-D, or [channels, n], channels averaged) as float32
        [frames, 1024], one frame per 320 samples; at least 400 samples are needed.

        Takes 16 kHz audio only: any other rate raises TimbreError (status
        UNSUPPORTED) until the library offers its resampler on buffers; resample first.
        """
        _arrays.check_rate(rate, self.input_rate, "WavLM.features")
        mono = _arrays.mono(samples, "WavLM.features samples")
        library = self._library
        dim = ctypes.c_int32(0)
        frames = ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            block = library.wavlm_extract_features(
                pointer, mono, mono.size, ctypes.byref(dim), ctypes.byref(frames)
            )
            if not block:
                raise library_failure(
                    library, f"WavLM features of {mono.size} samples failed", library.wavlm_get_last_error
                )
        return _arrays.take_floats(library, block, frames.value * dim.value).reshape(frames.value, dim.value)
