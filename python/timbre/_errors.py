"""The library's statuses, the package's one exception, and reading a failure's reason."""
import enum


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

    def __init__(self, message, status):
        super().__init__(message)
        self.status = Status(status)


def invalid(message):
    """An argument refused before it reaches the library."""
    return TimbreError(message, Status.INVALID_ARGUMENT)


def library_failure(library, what, unit_error=None):
    """The error of the library call that just failed on this thread: `what`
    (the call and its file or argument), then the library's reason. A function
    that records no status of its own leaves TIMBRE_OK behind (see
    _log.before_call); its unit's own text, when it has one, is the reason then."""
    status = Status(library.timbre_last_status())
    reason = library.timbre_last_error() if status != Status.OK else None
    if status == Status.OK:
        status = Status.INTERNAL
        reason = unit_error() if unit_error is not None else None
    text = reason.decode("utf-8", "replace") if reason else "the library gave no reason"
    return TimbreError(f"{what}: {text}", status)
