/*
 * Averages interleaved channels by frame, first cutting the tail that reshape could not fit: 7
 * stereo samples become 3 averages.
 */
#include "audio_io/channel_mix.h"

#include <torch/torch.h>

namespace timbre::audio_io {

torch::Tensor mix_to_mono(const torch::Tensor& interleaved, int channels) {
    const int64_t frames = interleaved.numel() / channels;
    return interleaved.slice(0, 0, frames * channels).reshape({frames, channels}).mean(1);
}

} // namespace timbre::audio_io
