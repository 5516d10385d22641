"""The package as a whole: finding the library, its version, statuses, threads, BLAS."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import timbre
from helpers import CHECKOUT, expected_openblas, openblas_files

PACKAGE = os.path.dirname(timbre.__file__)


def run_python(code, cwd, **environment):
    """Runs `code` in a fresh interpreter whose only `timbre` is the one under `cwd`."""
    env = {k: v for k, v in os.environ.items() if k not in ("TIMBRE_LIBRARY", "PYTHONPATH")}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True)


def test_version_is_the_library_version():
    assert timbre.__version__ == timbre.library_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", timbre.__version__)


def test_statuses_are_those_of_the_header():
    header = (CHECKOUT / "include" / "timbre.h").read_text()
    body = re.search(r"typedef enum TimbreStatus \{(.*?)\} TimbreStatus;", header, re.S).group(1)
    names = re.findall(r"^\s*TIMBRE_(?:ERROR_)?(\w+)", body, re.M)
    assert names[0] == "OK" and "INTERNAL" in names
    assert [(status.name, status.value) for status in timbre.Status] == [(name, i) for i, name in enumerate(names)]


def test_load_option_codes_are_those_of_the_header():
    from timbre import _options

    header = (CHECKOUT / "include" / "timbre.h").read_text()
    codes = {
        kind: {name.lower(): int(value) for name, value in re.findall(rf"#define TIMBRE_{kind}_(\w+) (\d+)", header)}
        for kind in ("DEVICE", "PRECISION")
    }
    assert codes["DEVICE"] == _options.DEVICES
    assert codes["PRECISION"].items() <= _options.PRECISIONS.items()
    if "bfloat16" not in codes["PRECISION"]:
        pytest.skip("header has no TIMBRE_PRECISION_BFLOAT16")
    assert codes["PRECISION"] == _options.PRECISIONS


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package in a folder of its own, outside any checkout."""
    shutil.copytree(PACKAGE, tmp_path / "timbre", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def test_library_beside_the_package_is_found(package_copy):
    os.symlink(timbre.library_path(), package_copy / "timbre" / "libtimbre.so")
    result = run_python("import timbre; print(timbre.library_path())", package_copy)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package_copy / "timbre" / "libtimbre.so")


def test_variable_names_the_library(package_copy):
    result = run_python(
        "import timbre; print(timbre.library_path())", package_copy, TIMBRE_LIBRARY=timbre.library_path()
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == timbre.library_path()


@pytest.mark.parametrize(
    "variable, places",
    [
        (None, ["beside the package", "build tree", "system's library path"]),
        ("/no/such/libtimbre.so", ["$TIMBRE_LIBRARY: /no/such/libtimbre.so"]),
    ],
    ids=["searched", "variable"],
)
def test_missing_library_says_where_it_looked(package_copy, variable, places):
    code = (
        "import timbre\n"
        "print(timbre.__version__)\n"  # importing needs no library
        "try:\n"
        "    timbre.get_num_threads()\n"
        "except timbre.LibraryNotFoundError as error:\n"
        "    print(error)\n"
    )
    environment = {"TIMBRE_LIBRARY": variable} if variable else {}
    result = run_python(code, package_copy, **environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(timbre.__version__ + "\n")
    for place in places:
        assert place in result.stdout
    if variable is None:
        assert str(package_copy / "timbre" / "libtimbre.so") in result.stdout


@pytest.mark.parametrize(
    "present, variable, found",
    [
        (["beside", "build"], True, "variable"),
        (["beside", "build"], False, "beside"),
        (["build"], False, "build"),
        ([], False, "libtimbre.so"),  # the system's library path, here LD_LIBRARY_PATH
    ],
    ids=["variable-first", "beside-before-build", "build-tree", "system-path"],
)
def test_search_order(tmp_path, present, variable, found):
    """In a checkout of its own (include/timbre.h, build/, python/timbre/), the
    package takes the first of $TIMBRE_LIBRARY, beside itself, the build tree,
    the system's library path."""
    checkout = tmp_path / "checkout"
    (checkout / "include").mkdir(parents=True)
    (checkout / "include" / "timbre.h").write_text("")
    shutil.copytree(PACKAGE, checkout / "python" / "timbre", ignore=shutil.ignore_patterns("__pycache__"))
    system = tmp_path / "system"
    system.mkdir()
    places = {
        "variable": tmp_path / "elsewhere" / "libtimbre.so",
        "beside": checkout / "python" / "timbre" / "libtimbre.so",
        "build": checkout / "build" / "libtimbre.so",
        "system": system / "libtimbre.so",
    }
    for name in [*present, "system"] + (["variable"] if variable else []):
        places[name].parent.mkdir(parents=True, exist_ok=True)
        os.symlink(timbre.library_path(), places[name])
    environment = {"LD_LIBRARY_PATH": str(system)}
    if variable:
        environment["TIMBRE_LIBRARY"] = str(places["variable"])
    result = run_python("import timbre; print(timbre.library_path())", checkout / "python", **environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(places.get(found, found))


def test_build_tree_of_the_checkout_is_found():
    """The package inside the checkout finds build/libtimbre.so without help."""
    build = CHECKOUT / "build" / "libtimbre.so"
    if not build.is_file():
        pytest.fail(f"{build} is not built: build the default build's timbre target first")
    result = run_python("import timbre; print(timbre.library_path())", CHECKOUT / "python")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(build)


def test_numpy_after_timbre_shares_the_library_blas():
    """Imported first, the package brings in the library's OpenBLAS (when it
    links one), and NumPy then uses it too: one BLAS, one thread pool."""
    assert openblas_files("import timbre, numpy") == expected_openblas()


@pytest.mark.parametrize(
    "first, environment, expected",
    [
        ("", {}, "10000"),  # nothing set: the short spin
        ("", {"GOMP_SPINCOUNT": "5"}, "5"),  # the user's own setting stays
        ("", {"OMP_WAIT_POLICY": "active"}, None),  # a wait policy chosen: no spin count added
        ("import ctypes; ctypes.CDLL('libgomp.so.1'); ", {}, None),  # runtime already loaded, reads nothing more
    ],
)
def test_openmp_wait_is_shortened_only_where_it_takes_effect(first, environment, expected):
    code = first + "import os, timbre; timbre.library_path(); print(os.environ.get('GOMP_SPINCOUNT'))"
    # A preloaded library (Dask's nannies leave one set) would bring the runtime in before the package runs.
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "LD_PRELOAD")}
    env.update(environment)
    result = subprocess.run([sys.executable, "-c", code], cwd=CHECKOUT / "python", capture_output=True, text=True,
                            env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(expected)


def test_thread_count_round_trip():
    timbre.set_num_threads(3)
    assert timbre.get_num_threads() == 3
    timbre.set_num_threads(1)
    assert timbre.get_num_threads() == 1


@pytest.mark.parametrize("count", [-1, 2**31, 2.5, "4", True])
def test_bad_thread_count_is_refused(count):
    before = timbre.get_num_threads()
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.set_num_threads(count)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert str(count) in str(raised.value)
    assert timbre.get_num_threads() == before

