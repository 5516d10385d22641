"""Speech-encoder features: WavLM Large, or any encoder of its family in a model folder."""
from __future__ import annotations

import ctypes
import numbers
import os
import numpy as np

from . import _arrays, _hub, _library, _log, _options, _paths, audio
from ._errors import invalid, library_failure
from ._handle import Owner, open_handle
from ._paths import PathLike

LAST_LAYER = 24  # the transformer's last layer, whose output wavlm_extract_features gives


class WavLM(Owner):
    """A WavLM Large network loaded from a framework checkpoint (zip or legacy
    format), or a speech encoder (WavLM, HuBERT, wav2vec 2.0) from a model
    folder of the transformers library's layout (config.json with
    model.safetensors or pytorch_model.bin).

    checkpoint may also be a model hub name (ORG/NAME, fetched into the hub
    cache: the package's `hub` extra).

    device is "cpu" or "cuda" (the CPU, with a RuntimeWarning, when no usable
    CUDA device is present); precision is "float32" or "bfloat16" (products in
    bfloat16, which needs a CPU with its instructions). The handle may serve
    several threads at once; close() (or the end of a with block) waits for
    their calls.
    """

    input_rate = 16000
    frame_samples = 320  # one feature vector per 20 ms
    minimum_samples = 400

    def __init__(self, checkpoint: PathLike, device: str = "cpu", precision: str = "float32"):
        raw_path = _paths.encoded(_hub.resolved(checkpoint), "WavLM checkpoint")
        self.checkpoint = os.fsdecode(raw_path)
        self.device = device
        self.precision = precision

        def load(library):
            options = _options.load_options(library, device, precision, "WavLM")
            return library.wavlm_load_with_options(raw_path, ctypes.byref(options))

        self._library, self._handle = open_handle(
            load, "wavlm_unload", "wavlm_get_last_error", "this WavLM",
            f"cannot load the WavLM checkpoint {self.checkpoint!r}{_options.described(precision)}", raw_path,
        )

    def _described(self) -> str:
        return f"checkpoint={self.checkpoint!r} device={self.device!r} precision={self.precision!r}"

    def features(self, samples: np.ndarray, rate: int, layer: int = LAST_LAYER) -> np.ndarray:
        """Features of `samples` (1-D, or [channels, n], channels averaged) as float32
        [frames, 1024], one frame per 320 samples at 16 kHz; at least 400 samples
        (at 16 kHz) are needed. Other rates are brought to 16 kHz by the library's
        resampler (UnsupportedError where it has none). Integer samples are scaled
        as timbre.read_audio gives them (see timbre.audio).

        layer 24, the default, gives the network's output (the last layer's,
        whatever an encoder's layer count L); 0 the transformer's input, 1..L
        each layer's output (where the library has wavlm_extract_layer_features).
        """
        check_layer(layer)
        mono = audio.network_input(samples, rate, self.input_rate, "WavLM.features")
        if layer == LAST_LAYER:
            return self._extract(mono, None)
        if not _library.has("wavlm_extract_layer_features"):
            raise _library.missing("wavlm_extract_layer_features", f"WavLM.features at layer {layer}")
        return self._extract(mono, layer)

    def all_layers(self, samples: np.ndarray, rate: int) -> np.ndarray:
        """Every layer's features from one pass of the network: float32 [L + 1,
        frames, E] ([25, frames, 1024] for WavLM Large), where [layer] is what
        features(samples, rate, layer) gives (where the library has
        wavlm_extract_all_layer_features)."""
        if not _library.has("wavlm_extract_all_layer_features"):
            raise _library.missing("wavlm_extract_all_layer_features", "WavLM.all_layers")
        mono = audio.network_input(samples, rate, self.input_rate, "WavLM.all_layers")
        library = self._library
        layers, dim, frames = ctypes.c_int32(0), ctypes.c_int32(0), ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            block = library.wavlm_extract_all_layer_features(
                pointer, mono, mono.size, ctypes.byref(layers), ctypes.byref(dim), ctypes.byref(frames)
            )
            if not block:
                raise library_failure(
                    library, f"WavLM features of every layer of {mono.size} samples failed",
                    library.wavlm_get_last_error,
                )
        shape = (layers.value, frames.value, dim.value)
        return _arrays.take_floats(library, block, layers.value * frames.value * dim.value).reshape(shape)

    def _extract(self, mono: np.ndarray, layer) -> np.ndarray:
        """Features of checked 16 kHz mono samples at `layer`, or at the last
        through wavlm_extract_features when layer is None."""
        library = self._library
        dim = ctypes.c_int32(0)
        frames = ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            if layer is not None:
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


def check_layer(layer: int) -> None:
    """Refuses a layer that is not an integer in 0..24."""
    if isinstance(layer, bool) or not isinstance(layer, numbers.Integral) or not 0 <= layer <= LAST_LAYER:
        raise invalid(f"WavLM layer: expected an integer from 0 to {LAST_LAYER}, not {layer!r}")
