// The one channel at 16 kHz that the converter works on, from audio of any
// rate and channel count.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::freevc {

// [count] samples interleaved over `channels` at `sample_rate` -> [N] mono
// float samples at 16 kHz, contiguous: channels averaged frame by frame (more
// than one channel; a trailing partial frame is dropped), then resampled by
// linear interpolation (any other rate above 0). Unchanged input comes back
// as it is. Refuses, naming "resampled <role>", what resample_audio refuses,
// before resampling. Logs a line for each step taken.
torch::Tensor converter_input(const torch::Tensor& interleaved, int32_t sample_rate, int32_t channels,
                              const char* role);

} // namespace timbre::freevc
