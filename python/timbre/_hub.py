"""Models named by their hub repository (ORG/NAME) where a model path is
taken: the model folder's files are fetched into the hub cache through
huggingface_hub (the package's `hub` extra), which honours HF_ENDPOINT,
HF_TOKEN, HF_HUB_CACHE and HF_HUB_OFFLINE, and the snapshot folder holding
them is used instead. The timbre tool fills the same cache."""
import os
import re

from ._errors import Status, error

_PART = r"[A-Za-z0-9_.-]+"
_NAME = re.compile(f"({_PART})/({_PART})")
CONFIG = "config.json"
WEIGHTS = ("model.safetensors", "pytorch_model.bin")  # the first the repository has


def looks_like_hub_name(value):
    """True when `value` is a str that names no existing file or folder and reads as ORG/NAME."""
    if not isinstance(value, str) or os.path.lexists(value):
        return False
    match = _NAME.fullmatch(value)
    return match is not None and not any(part in (".", "..") for part in match.groups())


def resolved(value):
    """`value` itself, or, for a hub name, the folder of its config.json and weights."""
    if not looks_like_hub_name(value):
        return value
    try:
        from huggingface_hub import hf_hub_download
        from huggingface_hub.errors import EntryNotFoundError
    except ImportError:
        raise error(
            f"{value!r} is no file or folder and reads as a model hub repository; "
            "fetching it needs huggingface_hub (pip install 'timbre[hub]')",
            Status.UNSUPPORTED,
        ) from None

    def fetched(name):
        try:
            return hf_hub_download(value, name)
        except EntryNotFoundError:
            if name in WEIGHTS:
                raise  # the next kind of weights may be there
            raise error(f"{value} has no {name}", Status.IO) from None
        except Exception as failure:  # the hub client's own errors name the request and its status
            raise error(f"cannot fetch {name!r} of {value}: {failure}", Status.IO) from failure

    folder = os.path.dirname(fetched(CONFIG))
    missing = None
    for weights in WEIGHTS:
        try:
            fetched(weights)
            return folder
        except EntryNotFoundError as absent:
            missing = absent
    raise error(f"{value} holds neither {' nor '.join(WEIGHTS)}: {missing}", Status.IO)
