"""Networks kept loaded in each worker process, one per kind and arguments, for
every task that process runs (the handles serve its threads at once)."""
import threading

_lock = threading.Lock()
_models = {}
_loading = {}


def model(kind, *arguments):
    """The loaded kind(*arguments) of this process, loaded on first use."""
    key = (kind, arguments)
    with _lock:
        loading = _loading.setdefault(key, threading.Lock())
    with loading:  # one load per key, while other keys load side by side
        found = _models.get(key)
        if found is None or found.closed:
            found = _models[key] = kind(*arguments)
    return found


def clear():
    """Closes and forgets every network of this process."""
    with _lock:
        models = list(_models.values())
        _models.clear()
    for found in models:
        found.close()
