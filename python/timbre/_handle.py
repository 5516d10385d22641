"""A library handle shared by Python threads: calls may run side by side (the C
interface allows it), and closing waits for them and refuses later ones, since
a handle must not be used during or after its unload."""
import contextlib
import threading

from ._errors import Status, TimbreError


class Handle:
    def __init__(self, pointer, unload, what):
        self._pointer = pointer
        self._unload = unload
        self._what = what
        self._calls = 0
        self._changed = threading.Condition()

    @property
    def closed(self):
        return self._pointer is None

    @contextlib.contextmanager
    def use(self):
        """The pointer, kept loaded until the block ends."""
        with self._changed:
            if self._pointer is None:
                raise TimbreError(f"{self._what} is closed", Status.INVALID_ARGUMENT)
            self._calls += 1
            pointer = self._pointer
        try:
            yield pointer
        finally:
            with self._changed:
                self._calls -= 1
                self._changed.notify_all()

    def close(self):
        """Unloads once the calls under way have returned; later calls fail. Idempotent."""
        with self._changed:
            pointer, self._pointer = self._pointer, None
            while self._calls > 0:
                self._changed.wait()
        if pointer is not None:
            self._unload(pointer)


class Owner:
    """What the classes over one handle share: close(), closed, with blocks. A
    subclass sets self._handle once its load succeeded."""

    _handle = None

    @property
    def closed(self):
        return self._handle is None or self._handle.closed

    def close(self):
        """Unloads once the calls under way have returned; later calls raise TimbreError."""
        if self._handle is not None:
            self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        self.close()
