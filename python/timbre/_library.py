"""Finds and loads libtimbre.so once, and declares every C function the package calls.

NumPy is imported only once the library is loaded: the library's OpenMP
OpenBLAS must be in the process before NumPy's BLAS, or NumPy brings in
Debian's default pthreads OpenBLAS, whose pool the library's matrix products
would then run on beside libtorch's (several times slower on many cores).
"""
import ctypes
import os
import pathlib
import threading

from . import _libtorch, _log
from ._errors import Status, TimbreIOError, error

LIBRARY_NAME = "libtimbre.so"
LIBRARY_VARIABLE = "TIMBRE_LIBRARY"


class LibraryNotFoundError(TimbreIOError):
    """No libtimbre.so where the package looks for it; the message lists each place."""

    def __init__(self, message):
        super().__init__(message, Status.IO)


class AudioData(ctypes.Structure):
    _fields_ = [
        ("samples", ctypes.POINTER(ctypes.c_float)),
        ("num_samples", ctypes.c_int32),
        ("sample_rate", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("num_frames", ctypes.c_int32),
    ]


class TimbreLoadOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_int32),
        ("device", ctypes.c_int32),
        ("precision", ctypes.c_int32),
        ("strict", ctypes.c_int32),
        ("reserved", ctypes.c_int32 * 7),
        ("htk_speaker_mel", ctypes.c_int32),  # after `reserved`: older libraries' records end before it
    ]


_int32_out = ctypes.POINTER(ctypes.c_int32)
_handle = ctypes.c_void_p
_text = ctypes.c_char_p
_floats_in = object()  # stands for a NumPy ndpointer, made once NumPy may be imported


# name: (restype, argtypes). Buffers the caller frees are c_void_p, so that
# ctypes does not convert them before they are copied and released.
_DECLARATIONS = {
    "timbre_version": (_text, []),
    "timbre_last_status": (ctypes.c_int, []),
    "timbre_last_error": (_text, []),
    "timbre_set_log_callback": (None, [_log.LOG_CALLBACK, ctypes.c_void_p]),
    "timbre_set_log_level": (None, [ctypes.c_int32]),
    "timbre_load_options_init": (None, [ctypes.POINTER(TimbreLoadOptions)]),
    "timbre_set_num_threads": (ctypes.c_int32, [ctypes.c_int32]),
    "timbre_get_num_threads": (ctypes.c_int32, []),
    "torch_get_last_error": (_text, []),
    "torch_cuda_available": (ctypes.c_int, []),
    "torch_free": (None, [ctypes.c_void_p]),
    "torch_load_model": (_handle, [_text, ctypes.c_int]),
    "torch_unload_model": (None, [_handle]),
    "torch_inference": (ctypes.c_void_p, [_handle, _floats_in, ctypes.c_int32, _int32_out]),
    "torch_model_info": (ctypes.c_void_p, [_handle]),
    "audio_read_wav": (ctypes.c_int, [_text, ctypes.POINTER(AudioData)]),
    "audio_write_wav": (ctypes.c_int, [_text, ctypes.POINTER(AudioData)]),
    "audio_read_file": (ctypes.c_int32, [_text, ctypes.POINTER(AudioData)]),
    "audio_free": (None, [ctypes.POINTER(AudioData)]),
    "audio_from_floats": (AudioData, [_floats_in, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]),
    "wavlm_load_with_options": (_handle, [_text, ctypes.POINTER(TimbreLoadOptions)]),
    "wavlm_extract_features": (ctypes.c_void_p, [_handle, _floats_in, ctypes.c_int32, _int32_out, _int32_out]),
    "wavlm_unload": (None, [_handle]),
    "wavlm_get_last_error": (_text, []),
    "freevc_load_with_options": (_handle, [_text, _text, ctypes.POINTER(TimbreLoadOptions)]),
    "freevc_unload": (None, [_handle]),
    "freevc_convert_audio": (
        ctypes.c_void_p,
        [_handle, _floats_in, ctypes.c_int32, _floats_in, ctypes.c_int32, _int32_out],
    ),
    "freevc_speaker_embedding": (ctypes.c_int, [_handle, _floats_in, ctypes.c_int32, _floats_in]),
    "freevc_convert_with_embedding": (
        ctypes.c_void_p,
        [_handle, _floats_in, ctypes.c_int32, _floats_in, _int32_out],
    ),
    "freevc_get_last_error": (_text, []),
}

# Functions of newer libraries: declared when the loaded one exports them (see
# has); a call that needs one which is absent says so instead of computing
# something else.
_OPTIONAL_DECLARATIONS = {
    "audio_write_file": (ctypes.c_int32, [_text, ctypes.POINTER(AudioData)]),
    "audio_resample": (ctypes.c_int32, [ctypes.POINTER(AudioData), ctypes.c_int32, ctypes.POINTER(AudioData)]),
    "wavlm_extract_layer_features": (
        ctypes.c_void_p,
        [_handle, _floats_in, ctypes.c_int32, ctypes.c_int32, _int32_out, _int32_out],
    ),
    "wavlm_extract_all_layer_features": (
        ctypes.c_void_p,
        [_handle, _floats_in, ctypes.c_int32, _int32_out, _int32_out, _int32_out],
    ),
    "freevc_voice_embedding": (
        ctypes.c_int32,
        [_handle, ctypes.POINTER(ctypes.POINTER(ctypes.c_float)), _int32_out, ctypes.c_int32, _floats_in],
    ),
}

_lock = threading.Lock()
_loaded = None
_loaded_path = None


def _checkout_builds(start):
    """build/libtimbre.so of each checkout above `start` (a folder holding include/timbre.h)."""
    for folder in [start, *start.parents]:
        if (folder / "include" / "timbre.h").is_file():
            yield folder / "build" / LIBRARY_NAME


def _candidates():
    """(where, path or soname, or None with why not) in the order they are tried;
    an explicit variable is the only one tried."""
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        return [(f"${LIBRARY_VARIABLE}", explicit)]
    package = pathlib.Path(__file__).resolve().parent
    places = [("beside the package", str(package / LIBRARY_NAME))]
    builds = [("the checkout's build tree", str(path)) for path in _checkout_builds(package)]
    places += builds or [("the checkout's build tree", None)]
    places.append(("the system's library path", LIBRARY_NAME))
    return places


def _open():
    tried = []
    for where, path in _candidates():
        if path is None:
            tried.append(f"{where}: no checkout (a folder with include/timbre.h) holds the package")
            continue
        if os.sep in path and not os.path.isfile(path):
            tried.append(f"{where}: {path} (no such file)")
            continue
        if os.sep in path:
            _libtorch.check(path)
        try:
            return ctypes.CDLL(path), path
        except OSError as error:
            tried.append(f"{where}: {error}")
    raise LibraryNotFoundError(
        f"cannot load {LIBRARY_NAME}; looked at\n  " + "\n  ".join(tried)
        + f"\nbuild the library (cmake --build build --target timbre) or set {LIBRARY_VARIABLE} to its path"
    )


def _declare(library):
    import numpy as np

    floats_in = np.ctypeslib.ndpointer(dtype=np.float32, ndim=1, flags="C_CONTIGUOUS")
    optional = {name: kinds for name, kinds in _OPTIONAL_DECLARATIONS.items() if hasattr(library, name)}
    for name, (restype, argtypes) in {**_DECLARATIONS, **optional}.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = [floats_in if kind is _floats_in else kind for kind in argtypes]


# Spins of the OpenMP runtime's idle threads before they sleep, after every
# parallel region (its own default, 300000, is about 3 ms): on a machine where
# other processes hold cores, long spinning takes the cores our late threads
# need. The runtime reads it once, as it loads.
OPENMP_SPIN_COUNT = "10000"
OPENMP_WAIT_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def _openmp_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return True  # cannot tell: leave the environment alone


def _shorten_openmp_waits():
    """Sets the short spin before the library brings the runtime in, unless
    the user set a wait variable or the process already holds the runtime
    (PyTorch imported first: then the setting would be read by nobody)."""
    if not any(name in os.environ for name in OPENMP_WAIT_VARIABLES) and not _openmp_loaded():
        os.environ["GOMP_SPINCOUNT"] = OPENMP_SPIN_COUNT


def lib():
    """The loaded library, declared; loads it (and routes its log) on the first call."""
    global _loaded, _loaded_path
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _shorten_openmp_waits()
                library, path = _open()
                _declare(library)
                _log.route(library)
                _loaded_path = path
                _loaded = library
    return _loaded


def has(name):
    """Whether the loaded library exports `name`, one of the functions only newer libraries have."""
    return hasattr(lib(), name)


def missing(name, what):
    """The error of a call that needs `name`, which the loaded library lacks."""
    return error(
        f"{what} needs {name}, which the library {_loaded_path} does not export (a newer libtimbre has it)",
        Status.UNSUPPORTED,
    )


def library_path():
    """The path (or name) the library was loaded from; loads it first."""
    lib()
    return _loaded_path


def library_version():
    """The loaded library's own version text."""
    return lib().timbre_version().decode()
