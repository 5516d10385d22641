"""WavLM and VoiceConverter failures that need no full-size network."""
import pytest

import timbre


@pytest.fixture
def some_file(fixtures):
    """A file that is no checkpoint, manifest or WAV file of the right kind."""
    return fixtures / "torchscript" / "linear3x2_input.f32"


@pytest.mark.parametrize("name", ["missing.pt", "not-a-checkpoint"])
def test_wavlm_unloadable_checkpoint_names_its_file(tmp_path, some_file, name):
    path = some_file if name == "not-a-checkpoint" else tmp_path / name
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.WavLM(path)
    assert str(path) in str(raised.value)
    assert raised.value.status != timbre.Status.OK


def test_converter_unloadable_manifest_names_its_file(tmp_path, some_file):
    for manifest in (tmp_path / "missing.manifest", some_file):
        with pytest.raises(timbre.TimbreError) as raised:
            timbre.VoiceConverter(manifest, some_file)
        assert str(manifest) in str(raised.value)
        assert raised.value.status != timbre.Status.OK


def test_converter_missing_wavlm_is_refused_at_load(tmp_path, some_file):
    """The library would load a converter that can never convert; the package refuses it."""
    wavlm = tmp_path / "missing-wavlm.pt"
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.VoiceConverter(some_file, wavlm)
    assert raised.value.status == timbre.Status.IO
    assert str(wavlm) in str(raised.value)


@pytest.mark.parametrize(
    "options, named",
    [({"device": "gpu"}, "'gpu'"), ({"precision": "float16"}, "'float16'"), ({"device": None}, "None")],
)
@pytest.mark.parametrize("load", ["WavLM", "VoiceConverter"])
def test_unknown_load_options_are_refused(some_file, load, options, named):
    with pytest.raises(timbre.TimbreError) as raised:
        if load == "WavLM":
            timbre.WavLM(some_file, **options)
        else:
            timbre.VoiceConverter(some_file, some_file, **options)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert named in str(raised.value)


@pytest.mark.parametrize("load", ["WavLM", "VoiceConverter"])
def test_bfloat16_goes_to_the_library(some_file, load):
    """The precision is the library's to take or refuse (a library without it
    refuses the field): a failed load says which precision it was asked for."""
    with pytest.raises(timbre.TimbreError) as raised:
        if load == "WavLM":
            timbre.WavLM(some_file, precision="bfloat16")
        else:
            timbre.VoiceConverter(some_file, some_file, precision="bfloat16")
    assert raised.value.status != timbre.Status.OK
    assert str(some_file) in str(raised.value) and "at precision bfloat16" in str(raised.value)


@pytest.mark.parametrize("value", [1, "yes", None])
def test_htk_speaker_mel_takes_a_bool(some_file, value):
    with pytest.raises(timbre.TimbreError) as raised:
        timbre.VoiceConverter(some_file, some_file, htk_speaker_mel=value)
    assert raised.value.status == timbre.Status.INVALID_ARGUMENT
    assert "htk_speaker_mel" in str(raised.value)
