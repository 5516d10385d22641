"""WavLM Large content features."""
import ctypes
import numbers
import os

from . import _arrays, _library, _log, _options, _paths, audio
from ._errors import invalid, library_failure
from ._handle import Handle, Owner
from ._library import lib

LAST_LAYER = 24  # the transformer's last layer, whose output wavlm_extract_features gives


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
                library,
                f"cannot load the WavLM checkpoint {os.fsdecode(raw_path)!r}{_options.described(precision)}",
                library.wavlm_get_last_error,
            )
        self.checkpoint = os.fsdecode(raw_path)
        self.precision = precision
        self._library = library
        self._handle = Handle(pointer, library.wavlm_unload, "this WavLM")

    def features(self, samples, rate, layer=LAST_LAYER):
        """Features of `samples` (1-D, or [channels, n], channels averaged) as float32
        [frames, 1024], one frame per 320 samples at 16 kHz; at least 400 samples
        (at 16 kHz) are needed. Other rates are brought to 16 kHz by the library's
        resampler (TimbreError, status UNSUPPORTED, where it has none).

        layer 24, the last, gives the network's output; 0 the transformer's
        input, 1..23 the outputs of the layers between (where the library has
        wavlm_extract_layer_features).
        """
        check_layer(layer)
        mono = audio.network_input(samples, rate, self.input_rate, "WavLM.features")
        layered = _library.has("wavlm_extract_layer_features")
        if not layered and layer != LAST_LAYER:
            raise _library.missing("wavlm_extract_layer_features", f"WavLM.features at layer {layer}")
        library = self._library
        dim = ctypes.c_int32(0)
        frames = ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            if layered:
                block = library.wavlm_extract_layer_features(
                    pointer, mono, mono.size, layer, ctypes.byref(dim), ctypes.byref(frames)
                )
            else:
                block = library.wavlm_extract_features(
                    pointer, mono, mono.size, ctypes.byref(dim), ctypes.byref(frames)
                )
            if not block:
                raise library_failure(
                    library, f"WavLM features of {mono.size} samples failed", library.wavlm_get_last_error
                )
        return _arrays.take_floats(library, block, frames.value * dim.value).reshape(frames.value, dim.value)


def check_layer(layer):
    """Refuses a layer that is not an integer in 0..24."""
    if isinstance(layer, bool) or not isinstance(layer, numbers.Integral) or not 0 <= layer <= LAST_LAYER:
        raise invalid(f"WavLM layer: expected an integer from 0 to {LAST_LAYER}, not {layer!r}")
