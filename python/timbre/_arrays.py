"""NumPy arrays to and from the library's float buffers.

Samples are float values in [-1, 1], as read_audio gives them. Integer arrays
are PCM and scaled as audio libraries read PCM files: int8, int16 and int32 by
1 / 2**(bits - 1) (int16 by 1/32768, int32 by 1/2**31), uint8 (8-bit WAV) as
(x - 128) / 128. Other integer types (int64, the wider unsigned ones, bool)
are refused, since no PCM format stores them: convert them first.
"""
import ctypes
import numbers

import numpy as np

from ._errors import TimbreError, invalid

INT32_MAX = 2**31 - 1


def _floats(samples, what):
    """`samples` as float32 values by the module's rule."""
    dtype = getattr(samples, "dtype", None)
    if dtype is None:
        samples = np.asarray(samples)
        dtype = samples.dtype
    dtype = np.dtype(dtype)
    if dtype.kind in "iub":
        if dtype in (np.int8, np.int16, np.int32):
            return np.asarray(samples, dtype=np.float32) * np.float32(2.0 ** -(dtype.itemsize * 8 - 1))
        if dtype == np.uint8:
            return (np.asarray(samples, dtype=np.float32) - np.float32(128)) * np.float32(1 / 128)
        raise invalid(
            f"{what}: {dtype} samples are no PCM format; give float values in [-1, 1], "
            "or int16 / int32 PCM (scaled by 1/32768 and 1/2**31)"
        )
    return np.asarray(samples, dtype=np.float32)


def signal(samples, what, pcm=True):
    """`samples` (1-D, or [channels, n]) as a C-contiguous float32 [channels, n]
    array, converted from any float dtype or, when `pcm`, scaled from PCM
    integers (see the module; else every real dtype is taken by value, as a
    model's input vector is); refuses other layouts and NaN or infinite
    values, which no network can make sense of."""
    if np.iscomplexobj(samples):
        raise invalid(f"{what}: complex values cannot be audio samples")
    try:
        array = _floats(samples, what) if pcm else np.asarray(samples, dtype=np.float32)
    except TimbreError:
        raise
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
