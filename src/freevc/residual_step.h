// The residual blocks' element-wise steps around their bfloat16 products.
// Each leaky ReLU is taken in float on the float residual and rounded once
// as it is stored for the next product, and each product's bfloat16 result
// is added to the float residual as it is read: one pass each where the
// framework's operators take two or three. With AVX-512 BF16 and tensors of
// one dense layout; otherwise the same values by the framework's operators.
#pragma once

#include <torch/types.h>

namespace timbre::freevc {

// bfloat16(leaky_relu(x)) for float x, in x's layout.
torch::Tensor leaky_relu_as_bfloat16(const torch::Tensor& x, double slope);

struct ResidualSum {
    torch::Tensor sum;       // float
    torch::Tensor activated; // bfloat16(leaky_relu(sum)), or undefined when not asked
};

// x + step for float x and bfloat16 step of x's shape, written into x when
// in_place; with activate, also the sum's activation for the next product.
ResidualSum add_residual(const torch::Tensor& x, const torch::Tensor& step, bool in_place, bool activate, double slope);

// The same by the framework's operators alone, for any layout and CPU.
torch::Tensor leaky_relu_as_bfloat16_by_operators(const torch::Tensor& x, double slope);
ResidualSum add_residual_by_operators(const torch::Tensor& x, const torch::Tensor& step, bool in_place, bool activate,
                                      double slope);

} // namespace timbre::freevc
