// The residual blocks' element-wise steps around their bfloat16 products.
// Each leaky ReLU is taken in float on the float residual and rounded once
// as it is stored for the next product, and each product's bfloat16 result
// is added to the float residual as it is read: one pass each where the
// framework's operators take two or three. With AVX-512 BF16 and tensors of
// one dense layout; otherwise the same values by the framework's operators.
#pragma once

#include <cstdint>

// The flat loops, AVX-512 (F, BW, VL and BF16) only: all that the file built
// for those instructions sees.
namespace timbre::kernels {

// out[i] = bfloat16(leaky_relu(x[i])), rounded to nearest even.
void leaky_relu_rounded_avx512(const float* x, uint16_t* out, int64_t count, float slope);

// sum[i] = x[i] + step[i] (sum may be x); then, unless activated is null,
// activated[i] = bfloat16(leaky_relu(sum[i])).
void add_rounded_avx512(const float* x, const uint16_t* step, float* sum, uint16_t* activated, int64_t count,
                        float slope);

} // namespace timbre::kernels

#ifndef TIMBRE_INSTRUCTION_SET_FILE

#include <torch/types.h>

namespace timbre::kernels {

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

} // namespace timbre::kernels

#endif
