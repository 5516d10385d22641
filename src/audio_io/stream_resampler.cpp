/*
 * Converts the sample rate of one channel piece by piece through libsoxr, appending to the
 * caller's vector. The constructor sets up the filter, or leaves it null for equal rates, in which
 * case push copies its input. push keeps running totals of input and output; finish, called after
 * the last push, drains the filter and uses those totals to settle the overall length.
 */
#include "audio_io/stream_resampler.h"

#include <soxr.h>

#include <algorithm>

#include "audio_io/audio_limits.h"
#include "audio_io/resampler.h"
#include "base/status.h"

namespace timbre::audio_io {

// As a member that is already built, it is destroyed even when the constructor's later checks
// throw.
struct StreamResampler::Filter {
    soxr_t soxr = nullptr;
    ~Filter() { soxr_delete(soxr); }
};

namespace {

// soxr_error_t is a C string, null on success, so it can be printed directly.
void check(soxr_error_t error, int32_t from_rate, int32_t to_rate) {
    if (error != nullptr) {
        fail(TIMBRE_ERROR_INTERNAL, "Resampling from %d Hz to %d Hz failed: %s", static_cast<int>(from_rate),
             static_cast<int>(to_rate), error);
    }
}

} // namespace

StreamResampler::StreamResampler(int32_t from_rate, int32_t to_rate)
    : filter_(std::make_unique<Filter>()), from_rate_(from_rate), to_rate_(to_rate) {
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "input of", "the stream's resampler", 1, from_rate);
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "output of", "the stream's resampler", 1, to_rate);
    if (from_rate == to_rate) {
        return;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    filter_->soxr = soxr_create(from_rate, to_rate, 1, &error, &io, &quality, &runtime);
    check(error, from_rate, to_rate);
}

// Defaulted here because unique_ptr needs the complete Filter type to delete it.
StreamResampler::~StreamResampler() = default;

void StreamResampler::push(const float* samples, int64_t count, std::vector<float>& out) {
    if (count <= 0) {
        return;
    }
    taken_ += count;
    if (filter_->soxr == nullptr) {
        out.insert(out.end(), samples, samples + count);
        given_ += count;
        return;
    }
    // Room for every sample the ratio allows, and the filter's rounding.
    const size_t room = static_cast<size_t>(count * to_rate_ / from_rate_ + 64);
    const size_t start = out.size();
    // 441 samples from 44100 to 48000 Hz get room for 480 + 64 = 544; the second resize trims this
    // to what was made.
    out.resize(start + room);
    size_t used = 0;
    size_t made = 0;
    check(soxr_process(filter_->soxr, samples, static_cast<size_t>(count), &used, out.data() + start, room, &made),
          from_rate_, to_rate_);
    out.resize(start + made);
    given_ += static_cast<int64_t>(made);
}

void StreamResampler::finish(std::vector<float>& out) {
    // Computed from the whole input, so rounding does not add up over the pieces.
    const int64_t total = resampled_frames(taken_, from_rate_, to_rate_);
    if (filter_->soxr != nullptr) {
        // An input of NULL tells the filter the input has ended; it then
        // gives out what it holds, in as many calls as room asks.
        for (;;) {
            // The extra 64 keeps the buffer from being empty once given_ reaches total, so that a
            // call making 0 samples really means the filter is drained.
            const int64_t wanted = std::max<int64_t>(total - given_, 0) + 64;
            const size_t start = out.size();
            out.resize(start + static_cast<size_t>(wanted));
            size_t made = 0;
            check(soxr_process(filter_->soxr, nullptr, 0, nullptr, out.data() + start, static_cast<size_t>(wanted),
                               &made),
                  from_rate_, to_rate_);
            out.resize(start + made);
            given_ += static_cast<int64_t>(made);
            if (made == 0) {
                break;
            }
        }
    }
    // The same length as resample() gives: cut what the filter's rounding
    // adds, pad with silence what it leaves short.
    if (given_ > total) {
        // With 1003 given and a total of 1000, 3 samples go. The cut stops at what `out` holds, as
        // the caller may have removed earlier output.
        out.resize(out.size() - static_cast<size_t>(std::min<int64_t>(given_ - total, static_cast<int64_t>(out.size()))));
    } else {
        out.insert(out.end(), static_cast<size_t>(total - given_), 0.0f);
    }
    given_ = total;
}

} // namespace timbre::audio_io
