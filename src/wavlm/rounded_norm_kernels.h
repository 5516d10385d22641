// Row loops of the rounded channel norm (rounded_norm.h), AVX-512 (F, BW, VL and BF16) only.
#pragma once

#include <cstdint>

namespace timbre::wavlm {

// For each of `rows` rows of `channels` values (float, or bfloat16 bits when
// x_is_bfloat16): layer norm with biased variance, gamma and beta, then the
// exact GELU when `gelu`, each row's result rounded once to bfloat16 (nearest
// even) into out. Rows lie `channels` apart in x and out.
void norm_rows_rounded_avx512(const void* x, bool x_is_bfloat16, const float* gamma, const float* beta, float epsilon,
                              bool gelu, uint16_t* out, int64_t rows, int64_t channels);

} // namespace timbre::wavlm
