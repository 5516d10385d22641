// What the audio unit accepts as a channel count and a sample rate, read or
// written: anything outside is a damaged header or a caller's mistake, and
// would only make absurd work further on.
#pragma once

#include <cstdint>
#include <string>

#include "timbre.h"

namespace timbre::audio_io {

constexpr int64_t kMaxChannels = 64;
constexpr int64_t kMinSampleRate = 1000;
constexpr int64_t kMaxSampleRate = 768000;

// Throws `status` naming `file` and the offending field with its value when
// `channels` is not 1..kMaxChannels or `sample_rate` is not
// kMinSampleRate..kMaxSampleRate. `origin` says where the values came from
// ("header of", "record for") so the message reads in the user's terms.
void check_layout(TimbreStatus status, const char* origin, const char* file, int64_t channels, int64_t sample_rate);

// Throws INVALID_ARGUMENT naming `file`, the first sample that is NaN or
// infinite, its index and kind. A plain loop, no framework call: writers run
// in forked children too, where the framework's thread pools do not.
void require_finite_samples(const float* samples, int64_t count, const char* file);

// `count` as the 32-bit sample count of the interface; throws UNSUPPORTED
// naming `what` when it does not fit.
int32_t interface_sample_count(int64_t count, const std::string& what);

} // namespace timbre::audio_io
