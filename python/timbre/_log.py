"""The library's log lines, routed into Python's logging under the logger "timbre"."""
import atexit
import contextlib
import ctypes
import logging
import threading
import warnings
from typing import Iterator, List

LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p)

logger = logging.getLogger("timbre")
# Nothing is printed unless the application configures logging: a failure is
# told once, by the exception raised, never again by logging's last resort.
logger.addHandler(logging.NullHandler())

# TIMBRE_LOG_ERROR, _WARNING, _INFO, _DEBUG in order.
_LEVELS = (logging.ERROR, logging.WARNING, logging.INFO, logging.DEBUG)


def _take_line(level, line, _user_data):
    python_level = _LEVELS[level] if 0 <= level < len(_LEVELS) else logging.DEBUG
    logger.log(python_level, "%s", line.decode("utf-8", "replace"))


# The library keeps only the function pointer: this object must live as long as the process.
_callback = LOG_CALLBACK(_take_line)


def route(library):
    """Sends the library's lines to the logger from now on, and back to stderr at exit
    (lines written while the interpreter shuts down must not reach a finalised logging)."""
    library.timbre_set_log_callback(_callback, None)
    atexit.register(library.timbre_set_log_callback, LOG_CALLBACK(), None)


def library_level():
    """The library's level that passes what the logger would pass: the library
    then neither formats nor computes the lines (tensor statistics) that would be dropped."""
    effective = logger.getEffectiveLevel()
    passing = [level for level, python_level in enumerate(_LEVELS) if python_level >= effective]
    return passing[-1] if passing else -1


def before_call(library):
    """Applies the logger's level before a call into the library. Like every call
    that records its outcome, this one leaves the thread's status at TIMBRE_OK, so
    a failure that records none is never mistaken for an earlier one."""
    library.timbre_set_log_level(library_level())


# Per-thread collection of warnings, for the corpus jobs' summaries: while a
# thread collects, the library's warning lines made on it and the package's
# own warnings (warn) land in its list; the package's are then not also
# shown, since the collector reports them.
_collecting = threading.local()


class _Collector(logging.Handler):
    def emit(self, record):
        found = getattr(_collecting, "lines", None)
        # Warnings only: an error line is the failure the caller raises and reports.
        if found is not None and record.levelno == logging.WARNING and record.thread == threading.get_ident():
            found.append(record.getMessage())


logger.addHandler(_Collector())


@contextlib.contextmanager
def collected_warnings() -> Iterator[List[str]]:
    """The warnings given on this thread while the block runs (see warn)."""
    before = getattr(_collecting, "lines", None)
    _collecting.lines = found = []
    try:
        yield found
    finally:
        _collecting.lines = before


def warn(message: str, category=UserWarning, stacklevel: int = 2) -> None:
    """warnings.warn, or into this thread's collection while there is one."""
    found = getattr(_collecting, "lines", None)
    if found is not None:
        found.append(message)
    else:
        warnings.warn(message, category, stacklevel=stacklevel + 1)
