/*
 * Builds a flat mask of the non-finite elements and reads back one scalar to decide; the details
 * for the message are computed only on failure. The input check points at the first bad element,
 * while the result check counts them.
 */
#include "base/finite_values.h"

#include <cmath>

#include <torch/torch.h>

#include "base/status.h"

namespace timbre {
namespace {

// Not finite, element by element, flattened.
torch::Tensor non_finite(const torch::Tensor& values) { return torch::logical_not(torch::isfinite(values)).flatten(); }

const char* kind_of(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    return value > 0 ? "+infinity" : "-infinity";
}

} // namespace

void require_finite_input(const torch::Tensor& values, const char* what) {
    const torch::Tensor bad = non_finite(values);
    if (!bad.any().item<bool>()) {
        return;
    }
    // nonzero gives one row per set element in ascending order, so the first entry is the lowest
    // flat index; in a [2, 4] tensor, index 5 is row 1, column 1.
    const int64_t index = bad.nonzero().select(1, 0)[0].item<int64_t>();
    const double value = values.flatten()[index].item<double>();
    fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s holds %s at index %lld (every value must be finite)", what, kind_of(value),
         static_cast<long long>(index));
}

void require_finite_result(const torch::Tensor& result, const char* what, const torch::Tensor& input) {
    const torch::Tensor bad = non_finite(result);
    const int64_t count = bad.sum().item<int64_t>();
    if (count == 0) {
        return;
    }
    // max of an empty tensor throws, so an empty input reports 0.
    const double peak = input.numel() > 0 ? input.abs().max().item<double>() : 0.0;
    fail(TIMBRE_ERROR_MODEL,
         "%s are not finite: %lld of %lld values are NaN or infinite (the input's largest magnitude is %g; "
         "samples are expected in [-1, 1])",
         what, static_cast<long long>(count), static_cast<long long>(result.numel()), peak);
}

} // namespace timbre
