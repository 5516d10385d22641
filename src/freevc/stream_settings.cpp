/*
 * Turns an options record in milliseconds into settings counted in 20 ms frames, or throws at the
 * first check that fails; nothing is rounded or clamped. A caller fills the record with the
 * defaults, edits it and has it checked. The defaults come to 10 block, 40 context, 3 lookahead
 * and 2 crossfade frames.
 */
#include "freevc/stream_settings.h"

#include <cstring>

#include "audio_io/audio_limits.h"
#include "base/status.h"

namespace timbre::freevc {
namespace {

// With a 20 ms frame, 60 gives 3 and 50 is refused; 0 passes where `low` is 0.
int64_t checked_span(const char* field, int32_t ms, int32_t low, int32_t high) {
    if (ms < low || ms > high || ms % kFrameMs != 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "TimbreStreamOptions.%s is %d ms: expected a multiple of %d in %d..%d",
             field, static_cast<int>(ms), static_cast<int>(kFrameMs), static_cast<int>(low), static_cast<int>(high));
    }
    return ms / kFrameMs;
}

} // namespace

void default_stream_options(TimbreStreamOptions& options) {
    // Clears `reserved` as well, which the check requires to be zero.
    std::memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    options.block_ms = kDefaultBlockMs;
    options.context_ms = kDefaultContextMs;
    options.lookahead_ms = kDefaultLookaheadMs;
    options.crossfade_ms = kDefaultCrossfadeMs;
    options.sample_rate = 16000;
    options.channels = 1;
}

StreamSettings checked_stream_settings(const TimbreStreamOptions& options) {
    // Comes first because a record of another size may lay out its fields differently, so their
    // values mean nothing until the size matches.
    if (options.struct_size != static_cast<int32_t>(sizeof(TimbreStreamOptions))) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT,
             "TimbreStreamOptions.struct_size is %d, this library knows %d (fill the record with "
             "timbre_stream_options_init)",
             static_cast<int>(options.struct_size), static_cast<int>(sizeof(TimbreStreamOptions)));
    }
    StreamSettings settings;
    settings.block_frames = checked_span("block_ms", options.block_ms, kFrameMs, kMaxBlockMs);
    settings.context_frames = checked_span("context_ms", options.context_ms, 0, kMaxContextMs);
    settings.lookahead_frames = checked_span("lookahead_ms", options.lookahead_ms, 0, kMaxLookaheadMs);
    // The upper bound is the caller's own block, already checked above: a 200 ms block allows a
    // crossfade of 0 to 200 ms.
    settings.crossfade_frames = checked_span("crossfade_ms", options.crossfade_ms, 0, options.block_ms);
    audio_io::check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "options of", "the stream", options.channels,
                           options.sample_rate);
    settings.sample_rate = options.sample_rate;
    settings.channels = options.channels;
    for (const int32_t value : options.reserved) {
        if (value != 0) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "TimbreStreamOptions.reserved must be zero");
        }
    }
    return settings;
}

} // namespace timbre::freevc
