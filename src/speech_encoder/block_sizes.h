// Sizes of the pieces that a WavLM forward works on. They bound the memory of
// long inputs and never change the result beyond float rounding.
#pragma once

#include <cstdint>

#include "kernels/fused_attention.h"

namespace timbre::wavlm {

struct BlockSizes {
    kernels::AttentionTiles attention;
    // Output frames per chunk of the waveform encoder (320 samples each).
    int64_t encoder_frames = 500;
    // Output frames per chunk of the positional convolution.
    int64_t positional_frames = 4096;
    // Frames per chunk of the feed-forward block.
    int64_t feed_forward_frames = 4096;
};

} // namespace timbre::wavlm
