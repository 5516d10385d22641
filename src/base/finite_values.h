// Refusal of NaN and infinite values: in what a host hands over, and in what
// a network gives back before it reaches the host or a file.
#pragma once

#include <torch/types.h>

namespace timbre {

// Throws TIMBRE_ERROR_INVALID_ARGUMENT naming `what`, the first non-finite
// value's index and kind, when `values` (any device) holds NaN or infinity.
void require_finite_input(const torch::Tensor& values, const char* what);

// Throws TIMBRE_ERROR_MODEL "<what> are not finite: ..." with the count of
// non-finite values and the largest magnitude of `input`, when `result` holds
// NaN or infinity (finite input the network cannot carry, or a damaged model).
void require_finite_result(const torch::Tensor& result, const char* what, const torch::Tensor& input);

} // namespace timbre
