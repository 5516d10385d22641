"""TimbreLoadOptions from the device and precision names the classes take."""
import ctypes

from ._errors import invalid
from ._library import TimbreLoadOptions

DEVICES = {"cpu": 0, "cuda": 1}  # TIMBRE_DEVICE_*; CUDA falls back to the CPU with a warning line
PRECISIONS = {"float32": 0, "bfloat16": 1}  # TIMBRE_PRECISION_*


def _code(table, name, what):
    if not isinstance(name, str) or name not in table:
        raise invalid(f"{what} {name!r} is not one of {', '.join(map(repr, table))}")
    return table[name]


def load_options(library, device, precision):
    options = TimbreLoadOptions()
    library.timbre_load_options_init(ctypes.byref(options))
    options.device = _code(DEVICES, device, "device")
    options.precision = _code(PRECISIONS, precision, "precision")
    return options


def described(precision):
    """What a load failure adds about a precision other than the default."""
    return "" if precision == "float32" else f" at precision {precision}"
