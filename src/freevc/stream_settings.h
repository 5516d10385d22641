// The settings of a conversion stream: its time spans in content frames (the
// 20 ms step of the content features) and the layout of its input.
#pragma once

#include <cstdint>

#include "timbre.h"

namespace timbre::freevc {

constexpr int32_t kFrameMs = 20;

// Defaults: 300 ms from a block's first input sample to its output, and a
// left context that keeps the real-time factor at four threads under 0.5
// (bench/results-stream.md).
constexpr int32_t kDefaultBlockMs = 200;
constexpr int32_t kDefaultContextMs = 800;
constexpr int32_t kDefaultLookaheadMs = 60;
constexpr int32_t kDefaultCrossfadeMs = 40;

// Bounds: each a multiple of kFrameMs; the crossfade no longer than a block.
constexpr int32_t kMaxBlockMs = 2000;
constexpr int32_t kMaxContextMs = 30000;
constexpr int32_t kMaxLookaheadMs = 30000;

struct StreamSettings {
    int64_t block_frames = kDefaultBlockMs / kFrameMs;
    int64_t context_frames = kDefaultContextMs / kFrameMs;
    int64_t lookahead_frames = kDefaultLookaheadMs / kFrameMs;
    int64_t crossfade_frames = kDefaultCrossfadeMs / kFrameMs;
    int32_t sample_rate = 16000;
    int32_t channels = 1;

    // Block, lookahead and crossfade: how long after a block's first input
    // sample its output is ready.
    int32_t latency_ms() const {
        return static_cast<int32_t>((block_frames + lookahead_frames + crossfade_frames) * kFrameMs);
    }
};

void default_stream_options(TimbreStreamOptions& options);

// The record's settings; throws INVALID_ARGUMENT naming the field, its value
// and its bounds for a struct_size this library does not know or a field out
// of range.
StreamSettings checked_stream_settings(const TimbreStreamOptions& options);

} // namespace timbre::freevc
