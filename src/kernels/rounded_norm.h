// A channel layer norm, optionally followed by the exact GELU, computed in
// float from float or bfloat16 values and rounded once to bfloat16 as the
// next bfloat16 product reads it: one pass over the values where the
// framework's operators take a conversion, the norm and the GELU, each
// through memory (and libtorch 1.13's norm does not read bfloat16 at all).
// With AVX-512 BF16 on the CPU; otherwise the same values by the framework's
// operators.
#pragma once

#include <cstdint>

// The flat loops, AVX-512 (F, BW, VL and BF16) only: all that the file built
// for those instructions sees.
namespace timbre::kernels {

// For each of `rows` rows of `channels` values (float, or bfloat16 bits when
// x_is_bfloat16): layer norm with biased variance, gamma and beta, then the
// exact GELU when `gelu`, each row's result rounded once to bfloat16 (nearest
// even) into out. Rows lie `channels` apart in x and out.
void norm_rows_rounded_avx512(const void* x, bool x_is_bfloat16, const float* gamma, const float* beta, float epsilon,
                              bool gelu, uint16_t* out, int64_t rows, int64_t channels);

} // namespace timbre::kernels

#ifndef TIMBRE_INSTRUCTION_SET_FILE

#include <torch/nn/modules/normalization.h>
#include <torch/types.h>

namespace timbre::kernels {

// x [..., C] float or bfloat16, the norm over C with float parameters ->
// bfloat16 [..., C], contiguous.
torch::Tensor norm_as_bfloat16(const torch::Tensor& x, const torch::nn::LayerNormImpl& norm, bool gelu);

// The same by the framework's operators, in float.
torch::Tensor norm_as_bfloat16_by_operators(const torch::Tensor& x, const torch::nn::LayerNormImpl& norm, bool gelu);

} // namespace timbre::kernels

#endif
