"""A model folder of the transformers library's layout through the package:
a small HuBERT with random weights, written by that library
(tests/wavlm/transformers_reference.py in the PyTorch 2 environment), whose
layer count is not WavLM Large's."""
import subprocess

import numpy as np
import pytest

import timbre

from helpers import CHECKOUT, voice_signal

REFERENCE_PYTHON = CHECKOUT / ".venv" / "bin" / "python"


@pytest.fixture(scope="module")
def small_folder(tmp_path_factory):
    probe = subprocess.run([str(REFERENCE_PYTHON), "-c", "import transformers"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"{REFERENCE_PYTHON} cannot import transformers (make's set-up installs it): {probe.stderr}")
    out = tmp_path_factory.mktemp("folders")
    script = CHECKOUT / "tests" / "wavlm" / "transformers_reference.py"
    made = subprocess.run([str(REFERENCE_PYTHON), str(script), str(out), "hubert-base"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return out / "hubert-base" / "model"


def test_features_of_an_encoder_of_another_size(small_folder):
    samples = voice_signal(1.0, 3)[0]
    with timbre.WavLM(small_folder) as network:
        every = network.all_layers(samples, 16000)
        # Two layers of 64: the default is the last state, whatever the count.
        assert every.shape[0] == 3 and every.shape[2] == 64
        np.testing.assert_array_equal(network.features(samples, 16000), every[-1])
        for layer in range(every.shape[0]):
            np.testing.assert_array_equal(network.features(samples, 16000, layer=layer), every[layer])
        with pytest.raises(timbre.TimbreError) as raised:
            network.features(samples, 16000, layer=3)
        assert raised.value.status == timbre.Status.INVALID_ARGUMENT
