// The channel and rate bounds of every audio read and write.
#include "audio_io/audio_limits.h"

#include <limits>

#include <cmath>

#include "base/status.h"

namespace timbre::audio_io {

// The caller picks the status, so the same bounds serve both damaged headers and bad arguments.
// The 64-bit parameters let a wide header value be compared before any narrowing. Both ends are
// inclusive, and channels are tested first, so only they are named when both values are bad.
void check_layout(TimbreStatus status, const char* origin, const char* file, int64_t channels, int64_t sample_rate) {
    if (channels < 1 || channels > kMaxChannels) {
        fail(status, "Unsupported channel count in the %s %s: %lld (expected 1 to %lld)", origin, file,
             static_cast<long long>(channels), static_cast<long long>(kMaxChannels));
    }
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        fail(status, "Unsupported sample rate in the %s %s: %lld Hz (expected %lld to %lld Hz)", origin, file,
             static_cast<long long>(sample_rate), static_cast<long long>(kMinSampleRate),
             static_cast<long long>(kMaxSampleRate));
    }
}

int32_t interface_sample_count(int64_t count, const std::string& what) {
    // Only the upper end is tested: 2147483647 passes and 2147483648 throws, while a negative
    // count would pass through.
    if (count > std::numeric_limits<int32_t>::max()) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "%s of %lld samples exceeds the 32-bit sample count", what.c_str(),
             static_cast<long long>(count));
    }
    return static_cast<int32_t>(count);
}

void require_finite_samples(const float* samples, int64_t count, const char* file) {
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) {
            // NaN is tested first because it compares false with 0 and would otherwise be named
            // -infinity.
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "The samples to write to %s hold %s at index %lld (every value must be finite)",
                 file, std::isnan(samples[i]) ? "NaN" : samples[i] > 0 ? "+infinity" : "-infinity",
                 static_cast<long long>(i));
        }
    }
}

} // namespace timbre::audio_io
