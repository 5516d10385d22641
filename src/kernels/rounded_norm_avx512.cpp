// The rounded channel norm's row loop with AVX-512 BF16. This file alone is
// compiled for those instructions, so it includes nothing that other files
// share as inline code; the caller checks the CPU before calling.
#include <immintrin.h>

#include <cstdint>
#include <initializer_list>

#include "kernels/rounded_norm.h"

namespace timbre::kernels {
namespace {

inline __mmask16 lanes_from(int64_t i, int64_t count) {
    const int64_t left = count - i;
    return left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
}

template <bool Bfloat16>
inline __m512 load(const void* row, int64_t i, __mmask16 lanes) {
    if constexpr (Bfloat16) {
        const auto* bits = static_cast<const uint16_t*>(row) + i;
        const __m512i wide = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, bits));
        return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
    } else {
        return _mm512_maskz_loadu_ps(lanes, static_cast<const float*>(row) + i);
    }
}

// e^x for x <= 0: 2^n e^r with |r| <= ln2 / 2 and e^r by its Taylor series to
// r^6 (relative error below 2e-7, far under one bfloat16 rounding).
inline __m512 exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    for (const float c : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f}) {
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
    }
    return _mm512_scalef_ps(p, n);
}

// x (1 + erf(x / sqrt 2)) / 2, with erf by Abramowitz and Stegun 7.1.26
// (absolute error below 1.5e-7). Below zero 1 + erf is taken as the series
// itself rather than as a difference from 1, so it keeps its precision.
inline __m512 exact_gelu(__m512 x) {
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678f));
    const __m512 a = _mm512_abs_ps(z);
    const __m512 t =
        _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
    __m512 poly = _mm512_set1_ps(1.061405429f);
    for (const float c : {-1.453152027f, 1.421413741f, -0.284496736f, 0.254829592f}) {
        poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(c));
    }
    const __m512 tail =
        _mm512_mul_ps(_mm512_mul_ps(poly, t), exp_nonpositive(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a)));
    const __mmask16 negative = _mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 one_plus_erf = _mm512_mask_blend_ps(negative, _mm512_sub_ps(_mm512_set1_ps(2.0f), tail), tail);
    return _mm512_mul_ps(_mm512_mul_ps(x, _mm512_set1_ps(0.5f)), one_plus_erf);
}

template <bool Bfloat16>
void norm_rows(const void* x, const float* gamma, const float* beta, float epsilon, bool gelu, uint16_t* out,
               int64_t rows, int64_t channels) {
    const int64_t element = Bfloat16 ? 2 : 4;
    for (int64_t r = 0; r < rows; ++r) {
        const void* row = static_cast<const char*>(x) + r * channels * element;
        __m512 sum = _mm512_setzero_ps();
        for (int64_t i = 0; i < channels; i += 16) {
            sum = _mm512_add_ps(sum, load<Bfloat16>(row, i, lanes_from(i, channels)));
        }
        const __m512 mean = _mm512_set1_ps(_mm512_reduce_add_ps(sum) / static_cast<float>(channels));
        __m512 squares = _mm512_setzero_ps();
        for (int64_t i = 0; i < channels; i += 16) {
            const __mmask16 lanes = lanes_from(i, channels);
            const __m512 d = _mm512_maskz_sub_ps(lanes, load<Bfloat16>(row, i, lanes), mean);
            squares = _mm512_fmadd_ps(d, d, squares);
        }
        const float variance = _mm512_reduce_add_ps(squares) / static_cast<float>(channels);
        const __m512 scale = _mm512_set1_ps(1.0f / __builtin_sqrtf(variance + epsilon));
        uint16_t* out_row = out + r * channels;
        for (int64_t i = 0; i < channels; i += 16) {
            const __mmask16 lanes = lanes_from(i, channels);
            const __m512 normed = _mm512_mul_ps(_mm512_sub_ps(load<Bfloat16>(row, i, lanes), mean), scale);
            __m512 y = _mm512_fmadd_ps(normed, _mm512_maskz_loadu_ps(lanes, gamma + i),
                                       _mm512_maskz_loadu_ps(lanes, beta + i));
            if (gelu) {
                y = exact_gelu(y);
            }
            _mm256_mask_storeu_epi16(out_row + i, lanes, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(y)));
        }
    }
}

} // namespace

void norm_rows_rounded_avx512(const void* x, bool x_is_bfloat16, const float* gamma, const float* beta, float epsilon,
                              bool gelu, uint16_t* out, int64_t rows, int64_t channels) {
    if (x_is_bfloat16) {
        norm_rows<true>(x, gamma, beta, epsilon, gelu, out, rows, channels);
    } else {
        norm_rows<false>(x, gamma, beta, epsilon, gelu, out, rows, channels);
    }
}

} // namespace timbre::kernels
