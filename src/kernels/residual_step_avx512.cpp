// The residual blocks' element-wise steps around their bfloat16 products,
// with AVX-512 BF16. This file alone is compiled for those instructions, so
// it includes nothing that other files share as inline code; the caller
// checks the CPU before calling.
#include <immintrin.h>

#include <cstdint>

#include "kernels/residual_step.h"

namespace timbre::kernels {
namespace {

inline __m512 leaky_relu(__m512 x, __m512 slope) {
    const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    return _mm512_mask_mul_ps(x, negative, x, slope);
}

inline void store_rounded(uint16_t* out, __mmask16 lanes, __m512 x) {
    // Round to nearest even, as the framework's conversion does.
    _mm256_mask_storeu_epi16(out, lanes, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(x)));
}

inline __m512 load_bfloat16(const uint16_t* in, __mmask16 lanes) {
    const __m512i wide = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, in));
    return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}

inline __mmask16 lanes_from(int64_t i, int64_t count) {
    const int64_t left = count - i;
    return left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
}

} // namespace

void leaky_relu_rounded_avx512(const float* x, uint16_t* out, int64_t count, float slope) {
    const __m512 s = _mm512_set1_ps(slope);
    for (int64_t i = 0; i < count; i += 16) {
        const __mmask16 lanes = lanes_from(i, count);
        store_rounded(out + i, lanes, leaky_relu(_mm512_maskz_loadu_ps(lanes, x + i), s));
    }
}

void add_rounded_avx512(const float* x, const uint16_t* step, float* sum, uint16_t* activated, int64_t count,
                        float slope) {
    const __m512 s = _mm512_set1_ps(slope);
    for (int64_t i = 0; i < count; i += 16) {
        const __mmask16 lanes = lanes_from(i, count);
        const __m512 total = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, x + i), load_bfloat16(step + i, lanes));
        _mm512_mask_storeu_ps(sum + i, lanes, total);
        if (activated != nullptr) {
            store_rounded(activated + i, lanes, leaky_relu(total, s));
        }
    }
}

} // namespace timbre::kernels
