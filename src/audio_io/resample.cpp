/*
 * Predicts the 16 kHz length of a signal and stretches or shrinks the signal to exactly that
 * length by linear interpolation. The limits are tested on the predicted length, before any output
 * exists.
 */
#include "audio_io/resample.h"

#include <cmath>
#include <limits>

#include <torch/nn/functional/upsampling.h>

#include "base/status.h"

namespace timbre::audio_io {

int64_t resampled_length(int64_t length, int rate) {
    if (rate <= 0) {
        return 0;
    }
    // Computed in double, so the product cannot overflow an integer: 3 samples at 32000 Hz give
    // 1.5, rounded to 2.
    return static_cast<int64_t>(std::round(static_cast<double>(length) * kConverterRate / static_cast<double>(rate)));
}

torch::Tensor resample_audio(const torch::Tensor& signal, int rate, const std::string& what) {
    if (rate == kConverterRate) {
        return signal;
    }
    if (rate <= 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot resample %s: its sample rate is %d Hz (must be positive)",
             what.c_str(), rate);
    }
    const int64_t length = signal.size(0);
    const int64_t new_length = resampled_length(length, rate);
    if (new_length > std::numeric_limits<int32_t>::max()) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "resampled %s of %lld samples exceeds the 32-bit sample count", what.c_str(),
             static_cast<long long>(new_length));
    }
    // Exactly 64 times is still allowed: 10 samples at 250 Hz become 640 and pass.
    if (new_length > kMaxResampleGrowth * length) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "resampled %s of %lld samples is more than %lld times its %lld samples at %d Hz",
             what.c_str(), static_cast<long long>(new_length), static_cast<long long>(kMaxResampleGrowth),
             static_cast<long long>(length), rate);
    }
    // One sample at 48000 Hz rounds to 0, and interpolate cannot produce an empty output.
    if (new_length <= 0) {
        return signal;
    }
    namespace F = torch::nn::functional;
    // Linear mode expects batch, channel and length dimensions, so two are added here and removed
    // again below.
    const torch::Tensor resampled = F::interpolate(
        signal.view({1, 1, length}),
        F::InterpolateFuncOptions().size(std::vector<int64_t>{new_length}).mode(torch::kLinear).align_corners(false));
    return resampled.select(0, 0).select(0, 0);
}

} // namespace timbre::audio_io
