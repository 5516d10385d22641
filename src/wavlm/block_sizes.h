// Sizes of the pieces that a WavLM forward works on. They bound the memory of
// long inputs and never change the result beyond float rounding.
#pragma once

#include <cstdint>

namespace timbre::wavlm {

struct BlockSizes {
    // Attention scores held at once, in elements: heads x query frames x key
    // frames. Each batch entry's query frames are taken in blocks of this budget.
    int64_t score_elements = int64_t{1} << 24;
    // Output frames per chunk of the waveform encoder (320 samples each).
    int64_t encoder_frames = 500;
    // Output frames per chunk of the positional convolution.
    int64_t positional_frames = 4096;
    // Frames per chunk of the feed-forward block.
    int64_t feed_forward_frames = 4096;
};

} // namespace timbre::wavlm
