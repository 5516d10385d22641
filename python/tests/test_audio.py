"""Audio files to and from float32 [channels, n] arrays."""
import subprocess

import numpy as np
import pytest

import timbre
from helpers import quantised, voice_signal


@pytest.mark.parametrize("name, rate, channels", [("sox_mono_16k", 16000, 1), ("sox_stereo_22k", 22050, 2)])
def test_read_matches_the_reference_dump(fixtures, name, rate, channels):
    samples, read_rate = timbre.read_audio(fixtures / "audio_io" / f"{name}.wav")
    # The dump holds a time column, then one column per channel, each sample / 32768.
    reference = np.loadtxt(fixtures / "audio_io" / f"{name}.dat", comments=";")[:, 1:].T
    assert read_rate == rate
    assert samples.shape == reference.shape == (channels, reference.shape[1])
    assert samples.dtype == np.float32 and samples.flags.c_contiguous and samples.flags.owndata
    np.testing.assert_allclose(samples, reference, rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "samples",
    [
        voice_signal(0.25, seed=1)[0],  # 1-D
        voice_signal(0.25, seed=2, channels=2),
        voice_signal(0.01, seed=3, channels=3),
        np.array([[-1.5, 1.5, 0.0, -1.0, 1.0]], dtype=np.float32),  # clipped
    ],
    ids=["mono-1d", "stereo", "three-channels", "clipped"],
)
def test_write_then_read_gives_the_quantised_samples(tmp_path, samples):
    path = tmp_path / "round.wav"
    timbre.write_audio(path, samples, 22050)
    read, rate = timbre.read_audio(path)
    assert rate == 22050
    np.testing.assert_array_equal(read, quantised(np.atleast_2d(samples)))


@pytest.mark.parametrize("extension", ["flac", "aiff"])
def test_other_formats_read_as_their_wav_original(tmp_path, extension):
    samples = voice_signal(0.1, seed=5, channels=2)
    original = tmp_path / "original.wav"
    timbre.write_audio(original, samples, 44100)
    other = tmp_path / f"copy.{extension}"
    subprocess.run(["sox", str(original), str(other)], check=True)
    read, rate = timbre.read_audio(other)
    assert rate == 44100
    np.testing.assert_array_equal(read, timbre.read_audio(original)[0])


@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array([[0, 1, -1, 0], [1, 0, 0, -1]], dtype=np.float64), [[0, 1, -1, 0], [1, 0, 0, -1]]),
        # PCM integers, scaled as audio libraries read PCM files
        (np.array([[0, 16384, -32768, 32767]], dtype=np.int16), [[0, 0.5, -1, 32767 / 32768]]),
        (np.array([[0, 2**30, -(2**31), 2**31 - 1]], dtype=np.int32), [[0, 0.5, -1, 1 - 2**-31]]),
        (np.array([[0, 64, -128, 127]], dtype=np.int8), [[0, 0.5, -1, 127 / 128]]),
        (np.array([[128, 192, 0, 255]], dtype=np.uint8), [[0, 0.5, -1, 127 / 128]]),
    ],
    ids=["float64", "int16", "int32", "int8", "uint8"],
)
def test_other_dtypes_are_converted(tmp_path, values, expected):
    timbre.write_audio(tmp_path / "converted.wav", values, 8000)
    read, _ = timbre.read_audio(tmp_path / "converted.wav")
    np.testing.assert_array_equal(read, quantised(np.asarray(expected, dtype=np.float32)))


@pytest.mark.parametrize("dtype", [np.int64, np.uint16, np.uint32, np.bool_])
def test_integers_of_no_pcm_format_are_refused(tmp_path, dtype):
    with pytest.raises(ValueError, match=np.dtype(dtype).name):
        timbre.write_audio(tmp_path / "refused.wav", np.zeros(16, dtype=dtype), 8000)
    assert not (tmp_path / "refused.wav").exists()


@pytest.mark.parametrize("name, readable", [("out.flac", True), ("OUT.WAV", True), ("out.mp3", False), ("out", False)])
def test_format_follows_the_extension(tmp_path, name, readable):
    samples = voice_signal(0.1, seed=1)
    path = tmp_path / name
    if not readable:
        with pytest.raises(timbre.UnsupportedError, match="cannot write"):
            timbre.write_audio(path, samples, 16000)
        assert not path.exists()
        return
    timbre.write_audio(path, samples, 16000)
    magic = path.read_bytes()[:4]
    assert magic == (b"fLaC" if name.endswith(".flac") else b"RIFF")
    read, rate = timbre.read_audio(path)
    assert rate == 16000 and read.shape == samples.shape
    np.testing.assert_allclose(read, samples, atol=2 / 32767)


def test_paths_may_be_text_bytes_or_path_objects(tmp_path):
    samples = voice_signal(0.01, seed=4)
    for path in (str(tmp_path / "a.wav"), bytes(tmp_path / "b.wav"), tmp_path / "c.wav"):
        timbre.write_audio(path, samples, 16000)
        np.testing.assert_array_equal(timbre.read_audio(path)[0], quantised(samples))


@pytest.mark.parametrize(
    "make_path",
    [
        lambda folder: folder / "missing.wav",
        lambda folder: folder,  # a folder
        lambda folder: (folder / "text.wav").write_text("not a WAV file") and folder / "text.wav",
    ],
    ids=["missing", "folder", "not-wav"],
)
def test_unreadable_file_names_itself(tmp_path, make_path):
    path = make_path(tmp_path)
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.read_audio(path)
    assert str(path) in str(raised.value)
    assert raised.value.status != timbre.Status.OK


def test_unwritable_path_names_itself(tmp_path):
    path = tmp_path / "no" / "such" / "folder" / "out.wav"
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.write_audio(path, np.zeros(16, dtype=np.float32), 16000)
    assert str(path) in str(raised.value)
    assert not path.exists()


BAD_SAMPLES = [
    (np.zeros((16, 2), dtype=np.float32), "transpose"),  # [n, channels]
    (np.zeros((2, 3, 4), dtype=np.float32), "shape"),
    (np.float32(0.5), "shape"),
    (np.array([0.0, np.nan, 0.0], dtype=np.float32), "NaN"),
    (np.array([[0.0, 1.0], [np.inf, 0.0]]), "infinite"),
    (np.array([0.5 + 1j, 0.0]), "complex"),
    (np.array(["a", "b"]), "float32"),
]


@pytest.mark.parametrize("samples, named", BAD_SAMPLES, ids=lambda case: getattr(case, "shape", case))
def test_bad_samples_are_refused_before_writing(tmp_path, samples, named):
    path = tmp_path / "refused.wav"
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.write_audio(path, samples, 16000)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert named in str(raised.value)
    assert not path.exists()


@pytest.mark.parametrize("rate", [0, -16000, 2**31, 16000.0, None])
def test_bad_rate_is_refused(tmp_path, rate):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.write_audio(tmp_path / "rate.wav", np.zeros(16, dtype=np.float32), rate)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert repr(rate) in str(raised.value)


def test_path_with_nul_is_refused(tmp_path):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.read_audio(str(tmp_path / "a\0b.wav"))
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert "NUL" in str(raised.value)


def needs_resampler():
    from timbre import _library

    if not _library.has("audio_resample"):
        pytest.skip("library has no audio_resample")


@pytest.mark.parametrize("rate, new_rate, channels", [(22050, 16000, 1), (8000, 16000, 2), (48000, 24000, 1)])
def test_resampling_keeps_the_tone_and_the_duration(rate, new_rate, channels):
    needs_resampler()
    seconds, tone = 0.5, 440.0
    t = np.arange(int(seconds * rate)) / rate
    samples = np.tile(0.5 * np.sin(2 * np.pi * tone * t), (channels, 1)).astype(np.float32)
    resampled = timbre.resample_audio(samples if channels > 1 else samples[0], rate, new_rate)
    assert resampled.dtype == np.float32 and resampled.shape[0] == channels
    assert abs(resampled.shape[1] - samples.shape[1] * new_rate / rate) <= 1
    for row in resampled:
        spectrum = np.abs(np.fft.rfft(row * np.hanning(row.size)))
        assert np.fft.rfftfreq(row.size, 1 / new_rate)[spectrum.argmax()] == pytest.approx(tone, abs=2 / seconds)
        # Away from the edges the band-limited result is the sine at the new rate.
        middle = slice(new_rate // 20, -new_rate // 20)
        exact = 0.5 * np.sin(2 * np.pi * tone * np.arange(row.size) / new_rate)
        np.testing.assert_allclose(row[middle], exact[middle], atol=0.02)


def test_resampling_needs_the_library_function(monkeypatch):
    from timbre import _library

    monkeypatch.setattr(_library, "has", lambda name: False)
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.resample_audio(np.zeros(800, dtype=np.float32), 22050, 16000)
    assert raised.value.status == timbre.Status.UNSUPPORTED
    assert "audio_resample" in str(raised.value) and "22050 Hz" in str(raised.value)


@pytest.mark.parametrize("rates", [(0, 16000), (16000, -1), (16000, 16000.0)])
def test_resampling_refuses_bad_rates(rates):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.resample_audio(np.zeros(800, dtype=np.float32), *rates)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
