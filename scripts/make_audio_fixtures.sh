#!/bin/sh
# Writes the WAV fixtures of the audio_io tests with sox, each beside a .dat
# text dump of its samples (values are sample / 32768) that the tests compare
# against. Deterministic: no dither, fixed random seed.
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/audio_io"
mkdir -p "$out"

# 100 samples of a 440 Hz sine at half scale, 16-bit mono, 16 kHz.
sox -D -R -r 16000 -c 1 -n -b 16 -e signed-integer "$out/sox_mono_16k.wav" synth 100s sine 440 vol 0.5
# 60 frames at 22050 Hz, 16-bit stereo: 440 Hz on the left, 1000 Hz on the right.
sox -D -R -r 22050 -c 2 -n -b 16 -e signed-integer "$out/sox_stereo_22k.wav" synth 60s sine 440 sine 1000 vol 0.5
# Three channels make sox write the extensible format (tag 65534, 40-byte "fmt ").
sox -D -R -r 16000 -c 3 -n -b 16 -e signed-integer "$out/sox_three_channel.wav" synth 10s sine 440 vol 0.5

for name in sox_mono_16k sox_stereo_22k; do
    sox "$out/$name.wav" "$out/$name.dat"
done
