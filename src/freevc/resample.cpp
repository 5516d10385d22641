/*
 * Brings a one-dimensional signal to kConverterRate by linear interpolation, with the new length
 * worked out first. A signal already at that rate, or one whose new length is 0, is handed back as
 * it came.
 */
#include "freevc/resample.h"

#include <cmath>

#include <torch/nn/functional/upsampling.h>

namespace timbre::freevc {

// Halves round away from zero: 5 samples at twice kConverterRate give 2.5, hence 3.
int64_t resampled_length(int64_t length, int rate) {
    if (rate <= 0) {
        return 0;
    }
    return static_cast<int64_t>(std::round(static_cast<double>(length) * kConverterRate / static_cast<double>(rate)));
}

torch::Tensor resample_audio(const torch::Tensor& signal, int rate) {
    if (rate == kConverterRate) {
        return signal;
    }
    const int64_t length = signal.size(0);
    const int64_t new_length = resampled_length(length, rate);
    if (new_length <= 0) {
        return signal;
    }
    namespace F = torch::nn::functional;
    // Linear interpolation expects batch and channel dimensions, which the selects below remove
    // again.
    const torch::Tensor resampled =
        F::interpolate(signal.view({1, 1, length}), F::InterpolateFuncOptions()
                                                        .size(std::vector<int64_t>{new_length})
                                                        .mode(torch::kLinear)
                                                        .align_corners(false));
    return resampled.select(0, 0).select(0, 0);
}

} // namespace timbre::freevc
