"""Any TorchScript model on a float32 vector."""
import ctypes
import json
import os

from . import _arrays, _log, _options, _paths
from ._errors import invalid, library_failure
from ._handle import Handle, Owner
from ._library import lib


class TorchScriptModel(Owner):
    """A TorchScript model in evaluation mode. device is "cpu" or "cuda" (the
    CPU, with a warning line, when no usable CUDA device is present). The handle
    may serve several threads at once; close() waits for their calls."""

    def __init__(self, path, device="cpu"):
        raw_path = _paths.encoded(path, "TorchScript model")
        cuda_flag = _options.DEVICES.get(device)
        if cuda_flag is None:
            raise invalid(f"device {device!r} is not one of {', '.join(map(repr, _options.DEVICES))}")
        library = lib()
        _log.before_call(library)
        pointer = library.torch_load_model(raw_path, cuda_flag)
        if not pointer:
            raise library_failure(
                library, f"cannot load the TorchScript model {os.fsdecode(raw_path)!r}", library.torch_get_last_error
            )
        self.path = os.fsdecode(raw_path)
        self._library = library
        self._handle = Handle(pointer, library.torch_unload_model, "this TorchScriptModel")

    def info(self):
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

    def __call__(self, samples):
        """forward on `samples` (1-D, or [1, n]) as a [1, n] tensor: its output's
        elements flattened (row-major) into a 1-D float32 array."""
        array = _arrays.signal(samples, "TorchScriptModel input")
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
