"""What Python code expects of a package: built-in exception types, silence on
stderr, reprs, type information, visible warnings, and one libtorch a process."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import timbre
from timbre._errors import Status, error
from helpers import CHECKOUT

PACKAGE_PARENT = os.path.dirname(os.path.dirname(timbre.__file__))


@pytest.mark.parametrize(
    "status, builtin, cls",
    [
        (Status.INVALID_ARGUMENT, ValueError, timbre.InvalidArgumentError),
        (Status.IO, OSError, timbre.TimbreIOError),
        (Status.FORMAT, ValueError, timbre.FormatError),
        (Status.MODEL, RuntimeError, timbre.ModelError),
        (Status.UNSUPPORTED, RuntimeError, timbre.UnsupportedError),
        (Status.OUT_OF_MEMORY, MemoryError, timbre.TimbreMemoryError),
        (Status.INTERNAL, RuntimeError, timbre.InternalError),
    ],
)
def test_each_status_is_its_builtin_exception(status, builtin, cls):
    raised = error("what failed: why", status)
    assert type(raised) is cls
    assert isinstance(raised, builtin) and isinstance(raised, timbre.TimbreError)
    assert raised.status == status and str(raised) == "what failed: why"


@pytest.mark.parametrize(
    "call, builtin, status",
    [
        (lambda d: timbre.read_audio(d / "missing.wav"), FileNotFoundError, Status.IO),
        (lambda d: timbre.WavLM(d / "missing.pt"), FileNotFoundError, Status.IO),
        (lambda d: timbre.read_audio(_written(d / "text.wav", b"no RIFF here")), ValueError, None),
        (lambda d: timbre.set_num_threads(-5), ValueError, Status.INVALID_ARGUMENT),
        (lambda d: timbre.write_audio(d / "x.wav", np.zeros(4, dtype=np.int64), 16000), ValueError,
         Status.INVALID_ARGUMENT),
        (lambda d: timbre.write_audio(d / "x.ogg", np.zeros(4, dtype=np.float32), 16000), RuntimeError,
         Status.UNSUPPORTED),
    ],
    ids=["missing-audio", "missing-checkpoint", "not-audio", "threads", "int64", "extension"],
)
def test_library_failures_raise_builtin_types(tmp_path, call, builtin, status):
    with pytest.raises(builtin) as raised:
        call(tmp_path)
    assert isinstance(raised.value, timbre.TimbreError)
    if status is not None:
        assert raised.value.status == status


def _written(path, data):
    path.write_bytes(data)
    return path


def test_a_caught_error_prints_nothing():
    """The library logs each failure; with logging not configured nothing of it
    reaches stderr, where Python's last-resort handler would echo it."""
    code = (
        "import timbre\n"
        "for call in (lambda: timbre.read_audio('/no/such.wav'), lambda: timbre.TorchScriptModel('/no/such.pt'),\n"
        "             lambda: timbre.set_num_threads(-1)):\n"
        "    try:\n"
        "        call()\n"
        "    except timbre.TimbreError:\n"
        "        pass\n"
        "print('caught')\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, TIMBRE_LIBRARY=timbre.library_path())
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "caught\n"
    assert result.stderr == ""


def test_typed_package():
    assert os.path.isfile(os.path.join(os.path.dirname(timbre.__file__), "py.typed"))
    assert timbre.read_audio.__annotations__ and timbre.WavLM.features.__annotations__


def test_repr_says_what_a_handle_holds(fixtures):
    path = fixtures / "torchscript" / "linear3x2.pt"
    model = timbre.TorchScriptModel(path)
    assert repr(model) == f"<timbre.TorchScriptModel path={str(path)!r} device='cpu'>"
    model.close()
    assert repr(model).endswith(" closed>")


def test_cuda_without_a_device_warns(fixtures):
    from timbre import _library

    if _library.lib().torch_cuda_available():
        pytest.fail("this test needs a machine without a usable CUDA device")
    with pytest.warns(RuntimeWarning, match="CUDA") as warned:
        model = timbre.TorchScriptModel(fixtures / "torchscript" / "linear3x2.pt", device="cuda")
    assert warned[0].filename == __file__  # told at the caller's line
    model.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        timbre.TorchScriptModel(fixtures / "torchscript" / "linear3x2.pt").close()


def test_another_libtorch_in_the_process_is_an_import_error():
    """A process that loaded the PyTorch 2 wheel's torch, then the library built
    on Debian's libtorch 1.13: ImportError naming both, where the two would crash."""
    python = CHECKOUT / ".venv" / "bin" / "python"
    library = CHECKOUT / "build-debian" / "libtimbre.so"
    assert python.is_file() and library.is_file(), "needs .venv (make build) and build-debian (make build-other)"
    code = (
        "import torch\n"
        "try:\n"
        "    import timbre\n"
        "except ImportError as error:\n"
        "    print(torch.__version__)\n"
        "    print(error)\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, TIMBRE_LIBRARY=str(library))
    result = subprocess.run([str(python), "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    version, message = result.stdout.strip().split("\n", 1)
    assert version in message and "1.13" in message and str(library) in message
