"""The one thread pool of libtorch and its BLAS, for every network call of the process."""
import numbers

from . import _log
from ._errors import invalid, library_failure
from ._library import lib


def set_num_threads(n):
    """Runs every later network call on n threads (n > 0), or on the default for 0:
    OMP_NUM_THREADS when set, else the cores the process may use."""
    if isinstance(n, bool) or not isinstance(n, numbers.Integral) or not -(2**31) <= n < 2**31:
        raise invalid(f"set_num_threads: expected a 32-bit integer, not {n!r}")
    library = lib()
    _log.before_call(library)
    if library.timbre_set_num_threads(int(n)) != 0:
        raise library_failure(library, f"set_num_threads({n})", library.torch_get_last_error)


def get_num_threads():
    """The thread count in force: the one set, else the default that the first network load applies."""
    return lib().timbre_get_num_threads()
