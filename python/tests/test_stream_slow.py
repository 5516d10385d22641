"""timbre.Stream over the full-size test networks: pieces in, the offline
result out when every block sees the whole input; bad input refused with the
stream still usable."""
import numpy as np
import pytest

import timbre
from helpers import EQUALITY_THREADS, voice_signal

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def converter(test_models):
    with timbre.VoiceConverter(test_models[1], test_models[0]) as network:
        yield network


@pytest.fixture(scope="module")
def embedding(converter):
    return converter.speaker_embedding(voice_signal(2.0, 2), 16000)


@pytest.fixture(autouse=True)
def threads():
    timbre.set_num_threads(EQUALITY_THREADS)


def streamed(stream, samples, piece):
    parts = [stream.push(samples[..., at:at + piece]) for at in range(0, samples.shape[-1], piece)]
    return np.concatenate(parts + [stream.flush()])


@pytest.mark.parametrize("rate, channels", [(16000, 1), (44100, 2)])
def test_a_stream_that_sees_the_whole_input_gives_the_offline_conversion(converter, embedding, rate, channels):
    source = voice_signal(1.5, 1, channels, rate)
    expected = converter.convert(source, rate, embedding=embedding)
    with timbre.Stream(converter, embedding, rate, channels, context_ms=2000, lookahead_ms=2000) as stream:
        assert stream.latency_ms == 200 + 2000 + 40
        out = streamed(stream, source, rate // 50)
    assert out.shape == expected.shape
    assert np.linalg.norm(out - expected) <= 1e-5 * np.linalg.norm(expected)


def test_bad_pushes_are_refused_and_the_stream_goes_on(converter, embedding):
    source = voice_signal(1.0, 3)[0]
    with timbre.Stream(converter, embedding) as reference:
        expected = streamed(reference, source, 320)
    with timbre.Stream(converter, embedding) as stream:
        assert stream.latency_ms <= 300
        parts = [stream.push(source[:4000]), stream.push(np.empty(0, dtype=np.float32))]
        spoiled = source[4000:4320].copy()
        spoiled[7] = np.nan
        with pytest.raises(timbre.TimbreError) as error:
            stream.push(spoiled)
        assert error.value.status == timbre.Status.INVALID_ARGUMENT
        parts += [stream.push(source[4000:]), stream.flush()]
        np.testing.assert_array_equal(np.concatenate(parts), expected)
        with pytest.raises(timbre.TimbreError, match="flushed"):
            stream.push(source[:320])
    with pytest.raises(timbre.TimbreError, match="closed"):
        stream.push(source[:320])


def test_settings_out_of_range_are_refused_naming_them(converter, embedding):
    for settings, named in [({"block_ms": 30}, "block_ms"), ({"crossfade_ms": 400}, "crossfade_ms"),
                            ({"lookahead_ms": -20}, "lookahead_ms")]:
        with pytest.raises(timbre.TimbreError, match=named) as error:
            timbre.Stream(converter, embedding, **settings)
        assert error.value.status == timbre.Status.INVALID_ARGUMENT
