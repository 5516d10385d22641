"""NumPy arrays to and from the library's float buffers."""
import ctypes
import numbers

import numpy as np

from ._errors import invalid

INT32_MAX = 2**31 - 1


def signal(samples, what):
    """`samples` (1-D, or [channels, n]) as a C-contiguous float32 [channels, n]
    array, converted from any real dtype; refuses other layouts and NaN or
    infinite values, which no network can make sense of."""
    if np.iscomplexobj(samples):
        raise invalid(f"{what}: complex values cannot be audio samples")
    try:
        array = np.asarray(samples, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise invalid(f"{what}: cannot be read as float32 samples ({error})") from None
    if array.ndim == 1:
        array = array[np.newaxis, :]
    elif array.ndim != 2:
        raise invalid(f"{what}: expected 1-D samples or [channels, n], got shape {array.shape}")
    elif array.shape[0] > array.shape[1]:
        raise invalid(
            f"{what}: shape {array.shape} has more channels than samples; "
            "pass [channels, n] (transpose an [n, channels] array)"
        )
    if array.shape[0] == 0:
        raise invalid(f"{what}: shape {array.shape} has no channel")
    if array.size > INT32_MAX:
        raise invalid(f"{what}: {array.size} samples exceed the library's 32-bit sample count")
    if not np.isfinite(array).all():
        raise invalid(f"{what}: contains NaN or infinite values")
    return np.ascontiguousarray(array)


def mono(samples, what):
    """One channel of `samples` as `signal` takes them: channels averaged, as the
    library's own WAV-file paths do."""
    array = signal(samples, what)
    if array.shape[0] == 1:
        return array[0]
    return array.mean(axis=0, dtype=np.float32)


def check_positive_rate(rate, what):
    if isinstance(rate, bool) or not isinstance(rate, numbers.Integral) or not 0 < rate <= INT32_MAX:
        raise invalid(f"{what}: the sample rate must be a positive 32-bit integer, not {rate!r}")


def take_floats(library, pointer, count):
    """A copy of the `count` floats at `pointer`, a buffer the library returned,
    which is freed at once."""
    try:
        if count == 0:
            return np.empty(0, dtype=np.float32)
        view = np.ctypeslib.as_array(ctypes.cast(pointer, ctypes.POINTER(ctypes.c_float)), shape=(count,))
        return view.copy()
    finally:
        library.torch_free(pointer)
