// Reduction of interleaved multi-channel audio to the one channel the
// converter works on.
#pragma once

#include <torch/types.h>

namespace timbre::audio_io {

// [N] samples interleaved over `channels` (more than 0) -> [N / channels]
// frame averages; a trailing partial frame is dropped.
torch::Tensor mix_to_mono(const torch::Tensor& interleaved, int channels);

} // namespace timbre::audio_io
