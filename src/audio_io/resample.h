// Sample-rate conversion to the converter's 16 kHz by linear interpolation.
#pragma once

#include <cstdint>
#include <string>

#include <torch/types.h>

#include "audio_io/resampler.h"

namespace timbre::audio_io {

constexpr int kConverterRate = 16000;

// Length of `length` samples at `rate` Hz once brought to 16 kHz: the nearest
// integer, halves away from zero; 0 when there is nothing to resample to
// (a rate of 0 or less).
int64_t resampled_length(int64_t length, int rate);

// A one-dimensional float32 signal at `rate` Hz -> the same at 16 kHz, by
// linear interpolation without low-pass filtering. Returned unchanged at
// 16 kHz, or when the resampled length rounds to 0. Refused before anything
// is allocated, naming "resampled <what>": a rate of 0 or less
// (INVALID_ARGUMENT), a resampled length beyond the 32-bit sample count or
// above kMaxResampleGrowth times the input's (UNSUPPORTED).
torch::Tensor resample_audio(const torch::Tensor& signal, int rate, const std::string& what = "signal");

} // namespace timbre::audio_io
