"""The transformers library's hidden states of a model folder for one WAV
file: the reference the served model's features are compared with.

    served_model_reference.py FOLDER IN.wav OUT_DIR

IN.wav is 16-bit mono at 16 kHz, read as the tool reads it (each sample over
32768). Writes OUT_DIR/float32.npy, the library's float32 states, and
OUT_DIR/float64.npy, the same network computed in float64 (stored as
float32): each [L + 1, T, E] as `timbre features --layer all` writes, the
input of the first layer, then each layer's output, the last one the model's
last hidden state. A trained network's states can be further apart in
float32 than a test's bound, whoever computes them; the float64 ones are the
exact answer for such a test, and the float32 ones show what float32 costs."""

import os
import sys
import wave

import numpy
import torch
import transformers


def states(model, samples):
    with torch.no_grad():
        result = model(samples[None], output_hidden_states=True)
    return torch.stack([state[0] for state in list(result.hidden_states[:-1]) + [result.last_hidden_state]])


def main(folder, path, out):
    with wave.open(path) as file:
        if (file.getsampwidth(), file.getnchannels(), file.getframerate()) != (2, 1, 16000):
            sys.exit(f"{path}: not 16-bit mono at 16 kHz")
        pcm = numpy.frombuffer(file.readframes(file.getnframes()), dtype="<i2")
    samples = torch.from_numpy(pcm.astype(numpy.float32) / 32768.0)
    model = transformers.AutoModel.from_pretrained(folder).eval()
    numpy.save(os.path.join(out, "float32.npy"), states(model, samples).numpy().astype("<f4"))
    numpy.save(os.path.join(out, "float64.npy"), states(model.double(), samples.double()).numpy().astype("<f4"))


if __name__ == "__main__":
    main(*sys.argv[1:])
