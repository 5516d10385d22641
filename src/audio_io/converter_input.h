// The one channel at 16 kHz that the converter works on, from audio of any
// rate and channel count.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::audio_io {

// How another rate is brought to 16 kHz.
enum class Resampling {
    linear,       // linear interpolation without a low-pass filter (resample_audio)
    band_limited, // low-pass filtered below 8 kHz first (audio_io::resample)
};

// [count] samples interleaved over `channels` at `sample_rate` -> [N] mono
// float samples at 16 kHz, contiguous: channels averaged frame by frame (more
// than one channel; a trailing partial frame is dropped), then resampled as
// `resampling` says (linear: any other rate above 0; band-limited: the rates
// of audio_io::check_layout). Unchanged input comes back as it is. Refuses,
// before resampling, what the resampler refuses (a result over 64 times the
// input or over the 32-bit sample count). Logs a line for each step taken.
torch::Tensor converter_input(const torch::Tensor& interleaved, int32_t sample_rate, int32_t channels, const char* role,
                              Resampling resampling);

} // namespace timbre::audio_io
