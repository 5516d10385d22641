// Band-limited sample-rate conversion (libsoxr's high-quality preset).
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::audio_io {

// The most a conversion may multiply the sample count by: more is a mistaken
// rate, and would only fill memory.
constexpr int64_t kMaxResampleGrowth = 64;

// Frames at `to_rate` for `frames` at `from_rate`: the nearest integer,
// halves up.
int64_t resampled_frames(int64_t frames, int32_t from_rate, int32_t to_rate);

// [count] float samples interleaved over `channels` at `from_rate` -> the
// same at `to_rate`, resampled_frames() frames long, contiguous float32 on the
// CPU, each channel low-pass filtered below the lower Nyquist frequency
// (linear phase, no delay). The same rate gives a copy. Throws
// INVALID_ARGUMENT for a layout outside check_layout's bounds, a partial
// frame or no frame at the new rate, UNSUPPORTED before allocating anything
// for a result of more than kMaxResampleGrowth times the input's samples or
// more than 2^31 - 1 samples, INTERNAL when libsoxr fails.
torch::Tensor resample(const torch::Tensor& samples, int32_t channels, int32_t from_rate, int32_t to_rate);

} // namespace timbre::audio_io
