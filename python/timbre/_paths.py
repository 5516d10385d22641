"""File paths as the C interface takes them."""
import os
from typing import Union

from ._errors import invalid


PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def encoded(path: PathLike, what: str) -> bytes:
    """`path` (str, bytes or os.PathLike) as NUL-terminated bytes in the file system's encoding."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise invalid(f"{what}: expected a file path, not {type(path).__name__}") from None
    if b"\0" in raw:
        raise invalid(f"{what}: the path {path!r} contains a NUL character")
    return raw
