"""WavLM features, FreeVC voice conversion and TorchScript models on NumPy
arrays, through libtimbre's C interface.

The library is found through $TIMBRE_LIBRARY, else beside this package (where
the wheel puts it), else in the build/ folder of the checkout the package sits
in, else on the system's library path. Its log lines go to the logger "timbre",
which prints nothing unless the application configures logging. Failures raise
TimbreError, which is also the built-in exception of its kind (OSError,
FileNotFoundError, ValueError, MemoryError, RuntimeError: see _errors).
Import timbre before NumPy: the library's BLAS then serves both (see _library).
`import timbre` raises ImportError in a process that already loaded another
libtorch than the library's.
"""
from . import _library

try:
    _library.lib()
except _library.LibraryNotFoundError:
    pass  # raised again, with the places looked at, by the first call that needs the library

from ._errors import (
    FormatError,
    InternalError,
    InvalidArgumentError,
    ModelError,
    Status,
    TimbreError,
    TimbreFileNotFoundError,
    TimbreIOError,
    TimbreMemoryError,
    UnsupportedError,
)
from ._library import LibraryNotFoundError, library_path, library_version
from .audio import read_audio, resample_audio, write_audio
from .threads import get_num_threads, set_num_threads
from .torchscript import TorchScriptModel
from .stream import Stream
from .voice import VoiceConverter
from .wavlm import WavLM

__version__ = "0.1.0"


__all__ = [
    "FormatError",
    "InternalError",
    "InvalidArgumentError",
    "LibraryNotFoundError",
    "ModelError",
    "Status",
    "Stream",
    "TimbreError",
    "TimbreFileNotFoundError",
    "TimbreIOError",
    "TimbreMemoryError",
    "UnsupportedError",
    "TorchScriptModel",
    "VoiceConverter",
    "WavLM",
    "get_num_threads",
    "library_path",
    "library_version",
    "read_audio",
    "resample_audio",
    "set_num_threads",
    "write_audio",
]
