// Flat loops of the residual steps (residual_step.h), AVX-512 (F, BW, VL and BF16) only.
#pragma once

#include <cstdint>

namespace timbre::freevc {

// out[i] = bfloat16(leaky_relu(x[i])), rounded to nearest even.
void leaky_relu_rounded_avx512(const float* x, uint16_t* out, int64_t count, float slope);

// sum[i] = x[i] + step[i] (sum may be x); then, unless activated is null,
// activated[i] = bfloat16(leaky_relu(sum[i])).
void add_rounded_avx512(const float* x, const uint16_t* step, float* sum, uint16_t* activated, int64_t count,
                        float slope);

} // namespace timbre::freevc
