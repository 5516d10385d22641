"""TorchScript models on NumPy vectors, and the handle rules every class shares."""
import threading
import time

import numpy as np
import pytest

import timbre


@pytest.fixture
def linear_files(fixtures):
    folder = fixtures / "torchscript"
    inputs = np.fromfile(folder / "linear3x2_input.f32", dtype="<f4")
    expected = np.fromfile(folder / "linear3x2_expected.f32", dtype="<f4")
    return folder / "linear3x2.pt", inputs, expected


@pytest.fixture
def linear(linear_files):
    with timbre.TorchScriptModel(linear_files[0]) as model:
        yield model


def linear3x2(values):
    """What the fixture's scripted nn.Linear(3, 2) computes (scripts/make_torchscript_fixtures.py)."""
    weight = np.array([[0.5, -1.25, 2.0], [1.5, 0.75, -0.5]])
    return (weight @ np.asarray(values, dtype=np.float64) + [0.125, -0.375]).astype(np.float32)


def test_forward_gives_the_saved_output(linear, linear_files):
    _, inputs, expected = linear_files
    output = linear(inputs)
    assert output.dtype == np.float32 and output.shape == (2,)
    np.testing.assert_array_equal(output, expected)


@pytest.mark.parametrize(
    "values",
    [
        [1.0, 2.0, 3.0],  # a list
        np.array([1, -2, 3], dtype=np.int32),
        np.array([[0.25, 0.5, -0.75]], dtype=np.float64),  # [1, n]
    ],
    ids=["list", "int32", "float64-row"],
)
def test_inputs_are_converted_to_float32(linear, values):
    np.testing.assert_allclose(linear(values), linear3x2(np.ravel(values)), rtol=1e-6)


def test_info_describes_the_parameters(linear, linear_files):
    info = linear.info()
    assert info["path"] == str(linear_files[0])
    assert info["device"] == "cpu"
    assert {(p["name"], p["numel"]) for p in info["parameters"]} == {("weight", 6), ("bias", 2)}
    assert info["total_parameters"] == 8


@pytest.mark.parametrize(
    "values, named",
    [
        (np.zeros((2, 3), dtype=np.float32), "one channel"),
        (np.zeros((3, 1), dtype=np.float32), "transpose"),
        (np.zeros((1, 1, 3), dtype=np.float32), "shape"),
        (np.array([1.0, np.nan, 0.0]), "NaN"),
    ],
    ids=["two-channels", "column", "3-d", "nan"],
)
def test_bad_inputs_are_refused(linear, values, named):
    with pytest.raises(timbre.TimbreError) as raised:
        linear(values)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert named in str(raised.value)


def test_forward_failure_is_an_error_naming_the_model(linear):
    """The network needs 3 inputs: the library's failure becomes an exception, the handle stays usable."""
    with pytest.raises(timbre.TimbreError) as raised:
        linear(np.zeros(5, dtype=np.float32))
    assert "linear3x2.pt" in str(raised.value)
    assert raised.value.status != timbre.Status.OK
    np.testing.assert_allclose(linear([1, 2, 3]), linear3x2([1, 2, 3]), rtol=1e-6)


@pytest.mark.parametrize(
    "name",
    [
        "missing.pt",
        "regression_damaged_code.pt",
        "linear3x2_flatbuffer.ptl",  # a format the runner does not take
        "linear3x2_input.f32",
    ],
)
def test_unloadable_model_names_its_file(fixtures, name):
    path = fixtures / "torchscript" / name
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.TorchScriptModel(path)
    assert str(path) in str(raised.value)
    assert raised.value.status != timbre.Status.OK


def test_unknown_device_is_refused(linear_files):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.TorchScriptModel(linear_files[0], device="tpu")
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert "'tpu'" in str(raised.value)


@pytest.mark.parametrize("call", [lambda m: m([1, 2, 3]), lambda m: m.info()], ids=["forward", "info"])
def test_closed_handle_raises(linear_files, call):
    model = timbre.TorchScriptModel(linear_files[0])
    assert not model.closed
    model.close()
    model.close()  # idempotent
    assert model.closed
    with pytest.raises(timbre.TimbreError) as raised:
        call(model)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert "closed" in str(raised.value)


def test_with_block_closes(linear_files):
    with timbre.TorchScriptModel(linear_files[0]) as model:
        assert not model.closed
    assert model.closed


def test_two_threads_share_one_handle(linear):
    rng = np.random.default_rng(7)
    inputs = [rng.standard_normal(3).astype(np.float32) for _ in range(400)]
    expected = [linear(x) for x in inputs]
    results = {}

    def work(name, order):
        results[name] = [(i, linear(inputs[i])) for i in order]

    threads = [
        threading.Thread(target=work, args=("forward", range(len(inputs)))),
        threading.Thread(target=work, args=("backward", reversed(range(len(inputs))))),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in ("forward", "backward"):
        assert len(results[name]) == len(inputs)
        for i, output in results[name]:
            np.testing.assert_array_equal(output, expected[i])


def test_close_while_threads_call_waits_for_them(linear_files):
    """Closing from one thread while others call: every call either completes
    with the right result or raises the closed error; none crashes."""
    model = timbre.TorchScriptModel(linear_files[0])
    expected = linear3x2([1, 2, 3])
    outcomes = [[] for _ in range(3)]
    started = threading.Barrier(len(outcomes) + 1)

    def work(outcome):
        started.wait()
        while True:
            try:
                outcome.append(model([1, 2, 3]))
            except timbre.TimbreError as error:
                outcome.append(error)
                return

    threads = [threading.Thread(target=work, args=(outcome,)) for outcome in outcomes]
    for thread in threads:
        thread.start()
    started.wait()
    while not all(outcomes):
        time.sleep(0.001)
    model.close()
    for thread in threads:
        thread.join()
    for outcome in outcomes:
        *results, last = outcome
        assert results, "each thread completed a call before the close"
        for result in results:
            np.testing.assert_allclose(result, expected, rtol=1e-6)
        assert isinstance(last, timbre.TimbreError) and "closed" in str(last)
