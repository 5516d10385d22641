"""File paths as the C interface takes them."""
import os

from ._errors import invalid


def encoded(path, what):
    """`path` (str, bytes or os.PathLike) as NUL-terminated bytes in the file system's encoding."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise invalid(f"{what}: expected a file path, not {type(path).__name__}") from None
    if b"\0" in raw:
        raise invalid(f"{what}: the path {path!r} contains a NUL character")
    return raw
