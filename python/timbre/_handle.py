"""A library handle shared by Python threads: calls may run side by side (the C
interface allows it), and closing waits for them and refuses later ones, since
a handle must not be used during or after its unload."""
from __future__ import annotations

import contextlib
import threading
from typing import Any, Callable, Iterator, Optional, Tuple

from . import _log
from ._errors import invalid, library_failure
from ._library import lib


class Handle:
    def __init__(self, pointer: int, unload: Callable[[int], None], what: str):
        self._pointer = pointer
        self._unload = unload
        self._what = what
        self._calls = 0
        self._changed = threading.Condition()

    @property
    def closed(self) -> bool:
        return self._pointer is None

    @contextlib.contextmanager
    def use(self) -> Iterator[int]:
        """The pointer, kept loaded until the block ends."""
        with self._changed:
            if self._pointer is None:
                raise invalid(f"{self._what} is closed")
            self._calls += 1
            pointer = self._pointer
        try:
            yield pointer
        finally:
            with self._changed:
                self._calls -= 1
                self._changed.notify_all()

    def close(self) -> None:
        """Unloads once the calls under way have returned; later calls fail. Idempotent."""
        with self._changed:
            pointer, self._pointer = self._pointer, None
            while self._calls > 0:
                self._changed.wait()
        if pointer is not None:
            self._unload(pointer)


def open_handle(
    load: Callable[[Any], int], unload: str, unit_error: str, what: str, failure: str,
    path: Optional[bytes] = None,
) -> Tuple[Any, Handle]:
    """(library, Handle) of what load(library) returns; when it returns NULL, the
    library's failure, told as `failure` (the load and its file, `path`), is raised.
    `unload` and `unit_error` name the unit's functions; `what` names the
    handle in the error of a call after close()."""
    library = lib()
    _log.before_call(library)
    pointer = load(library)
    if not pointer:
        raise library_failure(library, failure, getattr(library, unit_error), path)
    return library, Handle(pointer, getattr(library, unload), what)


class Owner:
    """What the classes over one handle share: close(), closed, with blocks, and
    a repr of what they hold (the subclass's _described()). A subclass sets
    self._handle once its load succeeded."""

    _handle: Optional[Handle] = None

    @property
    def closed(self) -> bool:
        return self._handle is None or self._handle.closed

    def close(self) -> None:
        """Unloads once the calls under way have returned; later calls raise TimbreError."""
        if self._handle is not None:
            self._handle.close()

    def _described(self) -> str:
        return ""

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<timbre.{type(self).__name__} {self._described()}{state}>"

    def __enter__(self):
        return self

    def __exit__(self, *_) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
