// Preparation of a target recording for the speaker encoder: silence trim,
// loudness floor and the 40-band linear-power mel spectrogram.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::freevc {

// Samples (at audio_io::kConverterRate) per mel frame.
constexpr int64_t kMelHop = 160;

// Cuts a one-dimensional signal to the span from its first to its last sample
// louder than a tenth of its peak. A signal whose peak is below 1e-10 is kept
// whole. The search reads the values on the host.
torch::Tensor trim_silence(const torch::Tensor& signal);

// Raises a one-dimensional signal quieter than -30 dB RMS to -30 dB RMS; a
// louder one, or one of RMS 1e-8 or less, is returned unchanged.
torch::Tensor raise_loudness(const torch::Tensor& signal);

// The mel scale of the speaker encoder's filterbank.
enum class MelScale {
    // Linear below 1 kHz, logarithmic above, each band scaled by 2 / its width
    // in Hz: the filterbank the published speaker-encoder weights were trained
    // on (librosa's default, built as it builds it: in double precision, each
    // weight rounded to float before and after its band's scale).
    slaney,
    // 2595 log10(1 + f / 700), each band scaled by 2 / its width in Hz, in
    // single precision: the filterbank of earlier releases.
    htk,
};

// The [40, 201] triangular filterbank over 400-point transform bins at 16 kHz,
// 0 to 8000 Hz on `scale`.
torch::Tensor mel_filterbank(MelScale scale, const torch::TensorOptions& options);

// [N] samples -> [1, 201, F] power of a centred, Hann-windowed 400-point
// transform with hop 160 (F = 1 + N / 160).
torch::Tensor power_spectrogram(const torch::Tensor& signal);

// [N] samples -> [1, 40, F] mel power through `filterbank` (from
// mel_filterbank, on the signal's device), no logarithm.
torch::Tensor mel_spectrogram(const torch::Tensor& signal, const torch::Tensor& filterbank);

} // namespace timbre::freevc
