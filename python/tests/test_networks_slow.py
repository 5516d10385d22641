"""The full-size test networks through the package, against the timbre tool on the same files."""
import threading
import warnings

import numpy as np
import pytest

import timbre
from helpers import EQUALITY_THREADS, quantised, run_cli, voice_signal

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """16 kHz WAV files and the samples the package reads from them (what the tool reads too)."""
    folder = tmp_path_factory.mktemp("recordings")
    made = {}
    for name, seconds, seed, channels in [("source", 1.5, 1, 1), ("target", 2.0, 2, 1), ("stereo", 1.0, 3, 2)]:
        path = folder / f"{name}.wav"
        timbre.write_audio(path, voice_signal(seconds, seed, channels), 16000)
        made[name] = (path, timbre.read_audio(path)[0])
    return made


@pytest.fixture(scope="module")
def wavlm(test_models):
    with timbre.WavLM(test_models[0]) as network:
        yield network


@pytest.fixture(scope="module")
def converter(test_models):
    with timbre.VoiceConverter(test_models[1], test_models[0]) as network:
        yield network


@pytest.fixture(autouse=True)
def equality_threads():
    """Every test here on the tool's count: equal results need it, and a fixed
    count keeps a shared machine's other jobs from multiplying the run time."""
    timbre.set_num_threads(EQUALITY_THREADS)


@pytest.mark.parametrize("name", ["source", "stereo"])
def test_features_equal_the_tool_bit_for_bit(cli, test_models, recordings, wavlm, tmp_path, name):
    path, samples = recordings[name]
    features = wavlm.features(samples, 16000)
    out = tmp_path / "features.npy"
    run_cli(cli, "features", path, out, "--wavlm", test_models[0], "--threads", EQUALITY_THREADS, "--quiet")
    expected = np.load(out)
    frames = (samples.shape[1] - wavlm.minimum_samples) // wavlm.frame_samples + 1
    assert features.shape == expected.shape == (frames, 1024)
    assert features.dtype == np.float32
    np.testing.assert_array_equal(features, expected)


def test_conversion_equals_the_tool_to_the_last_bit_of_16_bit_audio(
    cli, test_models, recordings, converter, tmp_path
):
    (source_path, source), (target_path, target) = recordings["source"], recordings["target"]
    converted = converter.convert(source, 16000, target, 16000)
    out = tmp_path / "converted.wav"
    run_cli(
        cli, "convert", source_path, target_path, out, "--model", test_models[1], "--wavlm", test_models[0],
        "--threads", EQUALITY_THREADS, "--quiet",
    )
    written, rate = timbre.read_audio(out)
    assert rate == converter.output_rate
    assert converted.dtype == np.float32 and converted.ndim == 1
    # The tool's file holds the same samples as 16-bit values.
    np.testing.assert_array_equal(written[0], quantised(converted))


def test_embedding_reused_equals_the_direct_conversion(recordings, converter):
    source, target = recordings["source"][1], recordings["target"][1]
    embedding = converter.speaker_embedding(target, 16000)
    assert embedding.shape == (256,) and embedding.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(embedding), 1.0, rtol=1e-5)
    direct = converter.convert(source, 16000, target, 16000)
    reused = converter.convert(source, 16000, embedding=embedding)
    np.testing.assert_array_equal(reused, direct)
    assert reused.size > 0


def test_voice_of_three_recordings_is_the_tools_unit_length_mean(cli, test_models, recordings, converter, tmp_path):
    names = ["source", "target", "stereo"]
    voice = converter.voice_embedding([(recordings[name][1], 16000) for name in names])
    assert voice.shape == (256,) and voice.dtype == np.float32
    assert abs(np.linalg.norm(voice.astype(np.float64)) - 1.0) < 1e-6
    out = tmp_path / "voice.npy"
    paths = [recordings[name][0] for name in names]
    run_cli(cli, "embed", *paths, "-o", out, "--model", test_models[1], "--threads", EQUALITY_THREADS, "--quiet")
    np.testing.assert_array_equal(np.load(out), voice)
    each = sum(converter.speaker_embedding(recordings[name][1], 16000).astype(np.float64) for name in names)
    np.testing.assert_allclose(voice, each / np.linalg.norm(each), atol=1e-7)


def test_htk_speaker_mel_is_the_tools_option(cli, test_models, recordings, converter, tmp_path):
    path, target = recordings["target"]
    with timbre.VoiceConverter(test_models[1], test_models[0], htk_speaker_mel=True) as htk:
        earlier = htk.speaker_embedding(target, 16000)
    out = tmp_path / "voice.npy"
    run_cli(
        cli, "embed", path, "-o", out, "--model", test_models[1], "--htk-speaker-mel",
        "--threads", EQUALITY_THREADS, "--quiet",
    )
    np.testing.assert_array_equal(np.load(out), earlier)
    assert not np.array_equal(earlier, converter.speaker_embedding(target, 16000))


def test_other_rates_need_the_resampler(recordings, wavlm, converter, monkeypatch):
    """Without audio_resample in the library, other rates are refused, never
    computed some other way."""
    from timbre import _library

    monkeypatch.setattr(_library, "has", lambda name: False)
    source, target = recordings["source"][1], recordings["target"][1]
    calls = [
        lambda: wavlm.features(source, 22050),
        lambda: converter.speaker_embedding(target, 8000),
        lambda: converter.convert(source, 44100, target, 16000),
        lambda: converter.convert(source, 16000, target, 48000),
    ]
    for call in calls:
        with pytest.raises(timbre.TimbreError) as raised:
            call()
        assert raised.value.status == timbre.Status.UNSUPPORTED
        assert "audio_resample" in str(raised.value) and "16000 Hz" in str(raised.value)


def needs(name):
    from timbre import _library

    if not _library.has(name):
        pytest.skip(f"library has no {name}")


@pytest.fixture(scope="module")
def recording_22k(tmp_path_factory):
    path = tmp_path_factory.mktemp("resampled") / "source-22k.wav"
    timbre.write_audio(path, voice_signal(1.5, 1, rate=22050), 22050)
    return path, timbre.read_audio(path)[0]


def test_other_rates_are_resampled_first(recordings, recording_22k, wavlm, converter):
    needs("audio_resample")
    samples = recording_22k[1]
    at_16k = timbre.resample_audio(samples, 22050, 16000)
    np.testing.assert_array_equal(wavlm.features(samples, 22050), wavlm.features(at_16k, 16000))
    target = recordings["target"][1]
    target_48k = timbre.resample_audio(target, 16000, 48000)
    np.testing.assert_array_equal(
        converter.speaker_embedding(target_48k, 48000),
        converter.speaker_embedding(timbre.resample_audio(target_48k, 48000, 16000), 16000),
    )
    np.testing.assert_array_equal(
        converter.convert(samples, 22050, target, 16000), converter.convert(at_16k, 16000, target, 16000)
    )


def test_features_of_another_rate_equal_the_tool(cli, test_models, recording_22k, wavlm, tmp_path):
    needs("audio_resample")
    path, samples = recording_22k
    out = tmp_path / "features.npy"
    run_cli(cli, "features", path, out, "--wavlm", test_models[0], "--threads", EQUALITY_THREADS, "--quiet")
    np.testing.assert_array_equal(wavlm.features(samples, 22050), np.load(out))


def test_conversion_of_another_rate_equals_the_tool(cli, test_models, recordings, recording_22k, converter, tmp_path):
    needs("audio_resample")
    (source_path, source), (target_path, target) = recording_22k, recordings["target"]
    out = tmp_path / "converted.wav"
    run_cli(
        cli, "convert", source_path, target_path, out, "--model", test_models[1], "--wavlm", test_models[0],
        "--threads", EQUALITY_THREADS, "--quiet",
    )
    converted = converter.convert(source, 22050, target, 16000)
    np.testing.assert_array_equal(timbre.read_audio(out)[0][0], quantised(converted))


def test_layers(cli, test_models, recordings, wavlm, tmp_path):
    """Layer 24 is what features gives by default; the others differ from it and
    equal the tool's --layer output."""
    needs("wavlm_extract_layer_features")
    path, samples = recordings["source"]
    last = wavlm.features(samples, 16000)
    np.testing.assert_array_equal(wavlm.features(samples, 16000, layer=24), last)
    out = tmp_path / "layer.npy"
    layers = {}
    for layer in (0, 12):
        layers[layer] = wavlm.features(samples, 16000, layer=layer)
        assert layers[layer].shape == last.shape and layers[layer].dtype == np.float32
        assert not np.array_equal(layers[layer], last)
        run_cli(cli, "features", path, out, "--wavlm", test_models[0], "--layer", layer,
                "--threads", EQUALITY_THREADS, "--quiet")
        np.testing.assert_array_equal(layers[layer], np.load(out))
    assert not np.array_equal(layers[0], layers[12])


def test_layers_need_the_library_function(recordings, wavlm, monkeypatch):
    """Without wavlm_extract_layer_features, the last layer still comes from
    wavlm_extract_features, and any other is refused."""
    from timbre import _library

    source = recordings["source"][1]
    expected = wavlm.features(source, 16000)
    monkeypatch.setattr(_library, "has", lambda name: False)
    np.testing.assert_array_equal(wavlm.features(source, 16000), expected)
    with pytest.raises(timbre.TimbreError) as raised:
        wavlm.features(source, 16000, layer=12)
    assert raised.value.status == timbre.Status.UNSUPPORTED
    assert "wavlm_extract_layer_features" in str(raised.value)
    for layer in (-1, 25, 1.5):
        with pytest.raises(timbre.TimbreError) as raised:
            wavlm.features(source, 16000, layer=layer)
        assert raised.value.status == timbre.Status.INVALID_ARGUMENT


def bfloat16_or_skip(load):
    """load() at bfloat16, or a skip when the library refuses that precision."""
    try:
        return load()
    except timbre.TimbreError as error:
        if error.status == timbre.Status.INVALID_ARGUMENT:
            pytest.skip(f"library has no bfloat16 precision ({error})")
        raise


def relative_rms(values, reference):
    return float(np.sqrt(np.mean((values - reference) ** 2) / np.mean(reference**2)))


def test_bfloat16_reaches_the_networks(test_models, recordings, wavlm, converter):
    """bfloat16 networks give results near the float32 ones, and not the float32 ones."""
    source, target = recordings["source"][1], recordings["target"][1]
    with bfloat16_or_skip(lambda: timbre.WavLM(test_models[0], precision="bfloat16")) as low:
        features = low.features(source, 16000)
    reference = wavlm.features(source, 16000)
    assert features.shape == reference.shape and features.dtype == np.float32
    assert not np.array_equal(features, reference)
    assert relative_rms(features, reference) < 0.1
    with timbre.VoiceConverter(test_models[1], test_models[0], precision="bfloat16") as low:
        converted = low.convert(source, 16000, target, 16000)
    reference = converter.convert(source, 16000, target, 16000)
    assert converted.shape == reference.shape and not np.array_equal(converted, reference)
    assert relative_rms(converted, reference) < 0.5


def test_too_short_input_is_a_library_error(wavlm, converter):
    with pytest.raises(timbre.TimbreError) as raised:
        wavlm.features(np.zeros(100, dtype=np.float32), 16000)
    assert "100 samples" in str(raised.value)
    assert raised.value.status != timbre.Status.OK
    # The handle still works after the failure.
    assert wavlm.features(np.zeros(400, dtype=np.float32), 16000).shape == (1, 1024)


@pytest.mark.parametrize(
    "arguments, named",
    [
        ({}, "either target"),
        ({"target": "both", "embedding": np.zeros(256)}, "either target"),
        ({"embedding": np.zeros(255)}, "(256,)"),
        ({"embedding": np.full(256, np.nan)}, "NaN"),
        ({"target": np.zeros((16000, 2)), "target_rate": 16000}, "transpose"),
        ({"target": "samples", "target_rate": None}, "None"),
    ],
    ids=["neither", "both", "short-embedding", "nan-embedding", "transposed-target", "no-target-rate"],
)
def test_bad_conversion_arguments_are_refused(recordings, converter, arguments, named):
    source, target = recordings["source"][1], recordings["target"][1]
    arguments = {key: target if isinstance(value, str) else value for key, value in arguments.items()}
    with pytest.raises(timbre.TimbreError) as raised:
        converter.convert(source, 16000, **arguments)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert named in str(raised.value)


@pytest.mark.parametrize(
    "samples, named",
    [(np.zeros((16000, 2), dtype=np.float32), "transpose"), (np.zeros((1, 2, 8000), dtype=np.float32), "shape")],
    ids=["transposed", "3-d"],
)
def test_wrong_layouts_are_refused(wavlm, converter, samples, named):
    calls = [
        lambda: wavlm.features(samples, 16000),
        lambda: converter.speaker_embedding(samples, 16000),
        lambda: converter.convert(samples, 16000, embedding=np.zeros(256, dtype=np.float32)),
    ]
    for call in calls:
        with pytest.raises(timbre.TimbreError) as raised:
            call()
        assert raised.value.status == timbre.Status.INVALID_ARGUMENT
        assert named in str(raised.value)


def test_nan_source_is_refused(recordings, wavlm, converter):
    source = recordings["source"][1].copy()
    source[0, 100] = np.nan
    for call in (lambda: wavlm.features(source, 16000), lambda: converter.speaker_embedding(source, 16000)):
        with pytest.raises(timbre.TimbreError) as raised:
            call()
        assert raised.value.status == timbre.Status.INVALID_ARGUMENT
        assert "NaN" in str(raised.value)


def test_two_threads_share_one_wavlm(recordings, wavlm):
    inputs = [recordings["source"][1], recordings["target"][1]]
    expected = [wavlm.features(x, 16000) for x in inputs]
    results = [None, None]

    def work(i):
        results[i] = [wavlm.features(inputs[i], 16000) for _ in range(2)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i in range(2):
        for features in results[i]:
            np.testing.assert_array_equal(features, expected[i])


def test_closed_networks_raise(test_models, recordings):
    source = recordings["source"][1]
    network = timbre.WavLM(test_models[0])
    network.close()
    converter = timbre.VoiceConverter(test_models[1], test_models[0])
    embedding = converter.speaker_embedding(source, 16000)
    converter.close()
    calls = [
        lambda: network.features(source, 16000),
        lambda: converter.speaker_embedding(source, 16000),
        lambda: converter.convert(source, 16000, source, 16000),
        lambda: converter.convert(source, 16000, embedding=embedding),
    ]
    for call in calls:
        with pytest.raises(timbre.TimbreError) as raised:
            call()
        assert raised.value.status == timbre.Status.INVALID_ARGUMENT
        assert "closed" in str(raised.value)


def test_all_layers_equal_each_layer(recordings, wavlm):
    """One pass gives every layer, each as features(..., layer) gives it alone."""
    needs("wavlm_extract_all_layer_features")
    _, samples = recordings["source"]
    every = wavlm.all_layers(samples, 16000)
    assert every.dtype == np.float32 and every.shape[0] == 25
    for layer in (0, 12, 24):
        np.testing.assert_array_equal(every[layer], wavlm.features(samples, 16000, layer=layer))


def test_a_target_shorter_than_one_speaker_window_warns(converter):
    short = voice_signal(1.0, seed=4)
    with pytest.warns(UserWarning, match=r"1\.59 s") as warned:
        converter.speaker_embedding(short, 16000)
    assert warned[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        converter.speaker_embedding(voice_signal(1.6, seed=4), 16000)


def test_repr_names_the_models(test_models, wavlm, converter):
    assert repr(wavlm) == f"<timbre.WavLM checkpoint={str(test_models[0])!r} device='cpu' precision='float32'>"
    assert str(test_models[1]) in repr(converter) and str(test_models[0]) in repr(converter)
