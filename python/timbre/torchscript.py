"""Any TorchScript model on a float32 vector."""
from __future__ import annotations

import ctypes
import json
import os
from typing import Any, Dict

import numpy as np

from . import _arrays, _log, _options, _paths
from ._errors import invalid, library_failure
from ._handle import Owner, open_handle
from ._paths import PathLike


class TorchScriptModel(Owner):
    """A TorchScript model in evaluation mode. device is "cpu" or "cuda" (the
    CPU, with a RuntimeWarning, when no usable CUDA device is present). The
    handle may serve several threads at once; close() waits for their calls."""

    def __init__(self, path: PathLike, device: str = "cpu"):
        raw_path = _paths.encoded(path, "TorchScript model")
        self.path = os.fsdecode(raw_path)
        self.device = device

        def load(library):
            return library.torch_load_model(raw_path, _options.device_code(library, device, "TorchScriptModel", 5))

        self._library, self._handle = open_handle(
            load, "torch_unload_model", "torch_get_last_error", "this TorchScriptModel",
            f"cannot load the TorchScript model {self.path!r}", raw_path,
        )

    def _described(self) -> str:
        return f"path={self.path!r} device={self.device!r}"

    def info(self) -> Dict[str, Any]:
        """The model's path, device and parameters (names, shapes, counts) as the library describes them."""
        library = self._library
        with self._handle.use() as pointer:
            _log.before_call(library)
            block = library.torch_model_info(pointer)
            if not block:
                raise library_failure(library, f"no description of {self.path!r}", library.torch_get_last_error)
        try:
            text = ctypes.string_at(block)
        finally:
            library.torch_free(block)
        return json.loads(text)

    def __call__(self, samples: np.ndarray) -> np.ndarray:
        """forward on `samples` (1-D, or [1, n]) as a [1, n] tensor: its output's
        elements flattened (row-major) into a 1-D float32 array."""
        array = _arrays.signal(samples, "TorchScriptModel input", pcm=False)
        if array.shape[0] != 1:
            raise invalid(f"TorchScriptModel input: expected one channel, got shape {array.shape}")
        vector = array[0]
        library = self._library
        count = ctypes.c_int32(0)
        with self._handle.use() as pointer:
            _log.before_call(library)
            block = library.torch_inference(pointer, vector, vector.size, ctypes.byref(count))
            if not block:
                raise library_failure(
                    library, f"{self.path!r} failed on {vector.size} values", library.torch_get_last_error
                )
        return _arrays.take_floats(library, block, count.value)
