// The exported stream functions, each a guard around the unit's stream. Open
// streams are registered, so that a call on one already closed is refused in
// words rather than read from freed memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <torch/torch.h>

#include "base/boundary.h"
#include "base/status.h"
#include "freevc_network/dimensions.h"
#include "freevc/stream.h"
#include "freevc/stream_settings.h"
#include "timbre.h"

struct TimbreStream {
    timbre::freevc::Stream stream;
};

namespace {

// Guards the set below and nothing else: it is held for a lookup, an insert or an erase, not while
// audio is converted, so streams do not wait for each other's blocks.
std::mutex open_streams_lock;
std::unordered_set<const TimbreStream*>& open_streams() {
    static std::unordered_set<const TimbreStream*> streams;
    return streams;
}

// Looks the address up without dereferencing it, which is what lets a freed handle be asked about.
// It has to run before the stream is touched.
void require_open(const TimbreStream* stream) {
    if (stream == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "stream is NULL");
    }
    const std::lock_guard<std::mutex> hold(open_streams_lock);
    if (open_streams().count(stream) == 0) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "The stream is closed (or was never opened)");
    }
}

void require(const void* pointer, const char* what) {
    if (pointer == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", what);
    }
}

// The samples in a C heap block of at least one element, so that an empty
// result is not mistaken for a failed allocation.
float* hand_over(const std::vector<float>& samples, int32_t* out_count) {
    auto* block = static_cast<float*>(std::malloc(sizeof(float) * std::max<size_t>(samples.size(), 1)));
    if (block == nullptr) {
        timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for %zu output samples", samples.size());
    }
    std::memcpy(block, samples.data(), sizeof(float) * samples.size());
    *out_count = static_cast<int32_t>(samples.size());
    return block;
}

} // namespace

extern "C" {

void timbre_stream_options_init(TimbreStreamOptions* options) noexcept {
    timbre::api_call_void(timbre::Unit::freevc, [&] {
        if (options != nullptr) {
            timbre::freevc::default_stream_options(*options);
        }
    });
}

TimbreStream* timbre_stream_open(FreeVCContext* context, const float embedding[256],
                                 const TimbreStreamOptions* options) noexcept {
    return timbre::api_call<TimbreStream*>(timbre::Unit::freevc, nullptr, [&] {
        require(context, "context");
        require(embedding, "embedding");
        TimbreStreamOptions defaults;
        timbre::freevc::default_stream_options(defaults);
        // Null `options` means the defaults, which go through the same checks as a caller's
        // record.
        const timbre::freevc::StreamSettings settings =
            timbre::freevc::checked_stream_settings(options != nullptr ? *options : defaults);
        const torch::Tensor speaker =
            torch::from_blob(const_cast<float*>(embedding), {timbre::freevc::kSpeakerChannels}, torch::kFloat);
        // Held by the unique_ptr until it is registered: if the insert throws, the stream is
        // destroyed and no unregistered handle escapes. release() comes last, when the set already
        // knows the address.
        auto stream = std::unique_ptr<TimbreStream>(new TimbreStream{timbre::freevc::Stream(*context, speaker, settings)});
        const std::lock_guard<std::mutex> hold(open_streams_lock);
        open_streams().insert(stream.get());
        return stream.release();
    });
}

// A refused handle leaves `*out_count` untouched. Once the arguments pass it is zeroed, so a push
// that throws later reports 0 samples.
float* timbre_stream_push(TimbreStream* stream, const float* samples, int32_t count, int32_t* out_count) noexcept {
    return timbre::api_call<float*>(timbre::Unit::freevc, nullptr, [&] {
        require_open(stream);
        require(out_count, "out_count");
        if (count < 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "count is %d (must not be negative)", static_cast<int>(count));
        }
        // Null samples are accepted with a count of 0, which still reaches push() and so is still
        // refused after a flush.
        if (count > 0) {
            require(samples, "samples");
        }
        *out_count = 0;
        return hand_over(stream->stream.push(samples, count), out_count);
    });
}

// Ends the input but not the handle: the stream stays registered and must still be closed. A
// second flush gives a non-null block and a count of 0.
float* timbre_stream_flush(TimbreStream* stream, int32_t* out_count) noexcept {
    return timbre::api_call<float*>(timbre::Unit::freevc, nullptr, [&] {
        require_open(stream);
        require(out_count, "out_count");
        *out_count = 0;
        return hand_over(stream->stream.finish(), out_count);
    });
}

// An open stream reports at least 20 ms, because a block is at least one frame, so -1 cannot be
// mistaken for a latency.
int32_t timbre_stream_latency_ms(const TimbreStream* stream) noexcept {
    return timbre::api_call<int32_t>(timbre::Unit::freevc, -1, [&] {
        require_open(stream);
        return stream->stream.settings().latency_ms();
    });
}

void timbre_stream_close(TimbreStream* stream) noexcept {
    timbre::api_call_void(timbre::Unit::freevc, [&] {
        if (stream == nullptr) {
            return;
        }
        // An address that is not in the set stops here, before the delete.
        require_open(stream);
        {
            // Erased before the delete, so that the set does not hold a freed address. The inner
            // scope drops the lock first, so tearing down one stream does not hold up calls on
            // others.
            const std::lock_guard<std::mutex> hold(open_streams_lock);
            open_streams().erase(stream);
        }
        delete stream;
    });
}

} // extern "C"
