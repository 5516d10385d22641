"""The library's statuses, the package's exceptions, and reading a failure's reason.

Every failure is a TimbreError and also the built-in exception its status
stands for, so that code which knows nothing of this package catches it as it
would any other: OSError for I/O (FileNotFoundError where the file is not
there), ValueError for a bad argument or format, MemoryError when memory ran
out, RuntimeError for the rest (a model that cannot run, a feature the library
lacks, an internal fault)."""
from __future__ import annotations

import enum
import os
from typing import Callable, Optional


class Status(enum.IntEnum):
    """TimbreStatus of include/timbre.h: what a call failed on."""

    OK = 0
    INVALID_ARGUMENT = 1
    IO = 2
    FORMAT = 3
    MODEL = 4
    UNSUPPORTED = 5
    OUT_OF_MEMORY = 6
    INTERNAL = 7


class TimbreError(Exception):
    """A failed call: `status` is a Status, the message says what failed and why."""

    status: Status

    def __init__(self, message: str, status: int = Status.INTERNAL):
        super().__init__(message)
        self.status = Status(status)


class InvalidArgumentError(TimbreError, ValueError):
    """An argument the call cannot take (status INVALID_ARGUMENT)."""


class TimbreIOError(TimbreError, OSError):
    """A file that could not be read or written (status IO)."""


class TimbreFileNotFoundError(TimbreIOError, FileNotFoundError):
    """A file that is not there (status IO)."""


class FormatError(TimbreError, ValueError):
    """A file or buffer whose contents are not what the call reads (status FORMAT)."""


class ModelError(TimbreError, RuntimeError):
    """A model that cannot be loaded or run (status MODEL)."""


class UnsupportedError(TimbreError, RuntimeError):
    """Something this library or machine does not do (status UNSUPPORTED)."""


class TimbreMemoryError(TimbreError, MemoryError):
    """Memory ran out (status OUT_OF_MEMORY)."""


class InternalError(TimbreError, RuntimeError):
    """A fault of the library itself (status INTERNAL)."""


_CLASSES = {
    Status.INVALID_ARGUMENT: InvalidArgumentError,
    Status.IO: TimbreIOError,
    Status.FORMAT: FormatError,
    Status.MODEL: ModelError,
    Status.UNSUPPORTED: UnsupportedError,
    Status.OUT_OF_MEMORY: TimbreMemoryError,
    Status.INTERNAL: InternalError,
}


def error(message: str, status: int, path: Optional[bytes | str] = None) -> TimbreError:
    """The exception of `status`; an I/O failure on a `path` that does not exist
    is a FileNotFoundError."""
    status = Status(status)
    if status == Status.IO and path is not None and not os.path.lexists(path):
        return TimbreFileNotFoundError(message, status)
    return _CLASSES.get(status, InternalError)(message, status)


def invalid(message: str) -> TimbreError:
    """An argument refused before it reaches the library."""
    return InvalidArgumentError(message, Status.INVALID_ARGUMENT)


def library_failure(
    library, what: str, unit_error: Optional[Callable[[], Optional[bytes]]] = None,
    path: Optional[bytes | str] = None,
) -> TimbreError:
    """The error of the library call that just failed on this thread: `what`
    (the call and its file or argument), then the library's reason. A function
    that records no status of its own leaves TIMBRE_OK behind (see
    _log.before_call); its unit's own text, when it has one, is the reason then.
    `path` is the file the call was given, if any (see error)."""
    status = Status(library.timbre_last_status())
    reason = library.timbre_last_error() if status != Status.OK else None
    if status == Status.OK:
        status = Status.INTERNAL
        reason = unit_error() if unit_error is not None else None
    text = reason.decode("utf-8", "replace") if reason else "the library gave no reason"
    return error(f"{what}: {text}", status, path)
