"""TimbreLoadOptions from the device and precision names the classes take."""
import ctypes

from . import _log
from ._errors import Status, error, invalid
from ._library import TimbreLoadOptions

DEVICES = {"cpu": 0, "cuda": 1}  # TIMBRE_DEVICE_*; CUDA falls back to the CPU (see device_code)
PRECISIONS = {"float32": 0, "bfloat16": 1}  # TIMBRE_PRECISION_*


def _code(table, name, what):
    if not isinstance(name, str) or name not in table:
        raise invalid(f"{what} {name!r} is not one of {', '.join(map(repr, table))}")
    return table[name]


def device_code(library, device: str, what: str, stacklevel: int = 3) -> int:
    """The TIMBRE_DEVICE_* of `device`. The library runs a CUDA request on the
    CPU when no usable device is there, with a log line that nobody sees unless
    logging is configured: the caller gets a visible warning too."""
    code = _code(DEVICES, device, "device")
    if device == "cuda" and not library.torch_cuda_available():
        _log.warn(f"{what}: no usable CUDA device here; it runs on the CPU", RuntimeWarning, stacklevel=stacklevel)
    return code


def load_options(
    library, device: str, precision: str, what: str, htk_speaker_mel: bool = False
) -> TimbreLoadOptions:
    options = TimbreLoadOptions()
    library.timbre_load_options_init(ctypes.byref(options))
    options.precision = _code(PRECISIONS, precision, "precision")
    options.device = device_code(library, device, what, stacklevel=6)
    if not isinstance(htk_speaker_mel, bool):
        raise invalid(f"htk_speaker_mel {htk_speaker_mel!r} is not True or False")
    if htk_speaker_mel:
        # An older library fills its shorter record and has no such choice.
        if options.struct_size < ctypes.sizeof(TimbreLoadOptions):
            raise error(
                "htk_speaker_mel needs a library whose load options have the field (a newer libtimbre)",
                Status.UNSUPPORTED,
            )
        options.htk_speaker_mel = 1
    return options


def described(precision: str) -> str:
    """What a load failure adds about a precision other than the default."""
    return "" if precision == "float32" else f" at precision {precision}"
