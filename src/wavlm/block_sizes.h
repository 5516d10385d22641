// Sizes of the pieces that a WavLM forward works on. They bound the memory of
// long inputs and never change the result beyond float rounding.
#pragma once

#include <cstdint>

namespace timbre::wavlm {

// Pieces of the fused attention: each task takes `queries` query frames of
// one head through all keys, `keys` scores per query at a time (rounded up to
// a multiple of 64); keys and values are repacked for as many heads at a time
// as fit in `packed_bytes` (at least one).
struct AttentionTiles {
    int64_t queries = 96;
    int64_t keys = 256;
    int64_t packed_bytes = int64_t{32} << 20;
};

struct BlockSizes {
    AttentionTiles attention;
    // Output frames per chunk of the waveform encoder (320 samples each).
    int64_t encoder_frames = 500;
    // Output frames per chunk of the positional convolution.
    int64_t positional_frames = 4096;
    // Frames per chunk of the feed-forward block.
    int64_t feed_forward_frames = 4096;
};

} // namespace timbre::wavlm
