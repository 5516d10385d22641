// The fused attention for heads of 64 values with AVX-512: float32 products,
// or bfloat16 products summed in float32 (AVX-512 BF16). This file alone is
// compiled for those instruction sets, so it includes nothing that other
// files share as inline code; the caller checks the CPU before calling.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "kernels/fused_attention.h"

namespace timbre::kernels {
namespace {

constexpr int kDim = 64;
constexpr int kVectors = kDim / 16; // vectors per row of 64 values
constexpr int kRows = 6;            // query rows per micro-kernel: 24 sums in registers
constexpr int kChunk = 64;          // keys per scores micro-kernel

struct Buffers {
    float* scores;     // [queries, keys]: scores, then weights
    uint16_t* weights; // [queries, keys] bfloat16 weights
    float* o;          // [queries, 64]
    float* row_max;
    float* row_sum;
    float* alpha; // the factor of each row's output for the current tile
};

Buffers split(const AttentionProblem& p, float* scratch) {
    Buffers b{};
    b.scores = scratch;
    b.weights = reinterpret_cast<uint16_t*>(scratch + p.queries * p.keys);
    b.o = scratch + p.queries * p.keys + p.queries * p.keys / 2;
    b.row_max = b.o + p.queries * kDim;
    b.row_sum = b.row_max + p.queries;
    b.alpha = b.row_sum + p.queries;
    return b;
}

// exp(x) to about one unit in the last place: 2^n exp(r) with |r| <= ln 2 / 2
// and a degree-6 polynomial; below -104 the result is zero.
inline __m512 exp_ps(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
    x = _mm512_min_ps(x, _mm512_set1_ps(88.7f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(y, n);
}

inline __mmask16 lanes_below(int64_t n) {
    return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

inline __m512bh pair_of(const uint16_t* two) {
    int32_t bits;
    __builtin_memcpy(&bits, two, sizeof bits);
    return reinterpret_cast<__m512bh>(_mm512_set1_epi32(bits));
}

// The R x 64 float32 accumulators of the micro-kernels below: cleared, or
// loaded from the rows of o each scaled by its alpha, and stored to rows
// `stride` apart.
template <int R>
inline void zero_tile(__m512 (&acc)[R][kVectors]) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            acc[r][c] = _mm512_setzero_ps();
        }
    }
}

template <int R>
inline void load_scaled_tile(__m512 (&acc)[R][kVectors], const float* o, const float* alpha) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(alpha[r]);
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            acc[r][c] = _mm512_mul_ps(a, _mm512_loadu_ps(o + r * kDim + 16 * c));
        }
    }
}

template <int R>
inline void store_tile(const __m512 (&acc)[R][kVectors], float* out, int64_t stride) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            _mm512_storeu_ps(out + r * stride + 16 * c, acc[r][c]);
        }
    }
}

// Scores of R query rows against one chunk of 64 keys: s[r][c] = q[r] . k[c],
// from the chunk laid out [D, 64] (float32) or [D / 2, 64, 2] (bfloat16 pairs).
template <int R>
inline void scores_f32(const float* q, int64_t q_stride, const float* kt, float* s, int64_t s_stride) {
    __m512 acc[R][kVectors];
    zero_tile<R>(acc);
    for (int d = 0; d < kDim; ++d) {
        __m512 k[kVectors];
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            k[c] = _mm512_loadu_ps(kt + d * kChunk + 16 * c);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 qv = _mm512_set1_ps(q[r * q_stride + d]);
#pragma GCC unroll 4
            for (int c = 0; c < kVectors; ++c) {
                acc[r][c] = _mm512_fmadd_ps(qv, k[c], acc[r][c]);
            }
        }
    }
    store_tile<R>(acc, s, s_stride);
}

template <int R>
inline void scores_bf16(const uint16_t* q, int64_t q_stride, const uint16_t* kp, float* s, int64_t s_stride) {
    __m512 acc[R][kVectors];
    zero_tile<R>(acc);
    for (int pair = 0; pair < kDim / 2; ++pair) {
        __m512bh k[kVectors];
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            k[c] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(kp + pair * 2 * kChunk + 32 * c));
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512bh qv = pair_of(q + r * q_stride + 2 * pair);
#pragma GCC unroll 4
            for (int c = 0; c < kVectors; ++c) {
                acc[r][c] = _mm512_dpbf16_ps(acc[r][c], qv, k[c]);
            }
        }
    }
    store_tile<R>(acc, s, s_stride);
}

// o[r] = alpha[r] o[r] + sum over the tile's keys of w[r][j] v[j], from
// values as rows (float32) or as [pairs, 64, 2] (bfloat16).
template <int R>
inline void weighted_f32(const float* w, int64_t w_stride, const float* alpha, const float* v, int64_t v_stride,
                         int64_t keys, float* o) {
    __m512 acc[R][kVectors];
    load_scaled_tile<R>(acc, o, alpha);
    for (int64_t j = 0; j < keys; ++j) {
        __m512 vj[kVectors];
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            vj[c] = _mm512_loadu_ps(v + j * v_stride + 16 * c);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 wv = _mm512_set1_ps(w[r * w_stride + j]);
#pragma GCC unroll 4
            for (int c = 0; c < kVectors; ++c) {
                acc[r][c] = _mm512_fmadd_ps(wv, vj[c], acc[r][c]);
            }
        }
    }
    store_tile<R>(acc, o, kDim);
}

template <int R>
inline void weighted_bf16(const uint16_t* w, int64_t w_stride, const float* alpha, const uint16_t* vp, int64_t pairs,
                          float* o) {
    __m512 acc[R][kVectors];
    load_scaled_tile<R>(acc, o, alpha);
    for (int64_t pair = 0; pair < pairs; ++pair) {
        __m512bh vj[kVectors];
#pragma GCC unroll 4
        for (int c = 0; c < kVectors; ++c) {
            vj[c] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(vp + pair * 2 * kDim + 32 * c));
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512bh wv = pair_of(w + r * w_stride + 2 * pair);
#pragma GCC unroll 4
            for (int c = 0; c < kVectors; ++c) {
                acc[r][c] = _mm512_dpbf16_ps(acc[r][c], wv, vj[c]);
            }
        }
    }
    store_tile<R>(acc, o, kDim);
}

// Calls run(std::integral_constant<int, R>{}) for R = rows (1 to kRows),
// known at run time only: the micro-kernels take their row count as a
// template argument.
template <int R = kRows, typename Run>
inline void for_rows(int64_t rows, Run&& run) {
    if constexpr (R > 1) {
        if (rows < R) {
            return for_rows<R - 1>(rows, run);
        }
    }
    run(std::integral_constant<int, R>{});
}

// One row of a tile: scores s (keys of them valid) become the weights
// exp(score - running max), the bias added (per element in the band, as a
// shift of the row's maximum beyond it); the row's max, sum and output factor
// follow. With `weights16` the weights are also written as bfloat16.
inline void softmax_row(const AttentionProblem& p, TileBias kind, int64_t h, int64_t i, int64_t first_key, int64_t keys,
                        float* s, float& row_max, float& row_sum, float& alpha, uint16_t* weights16) {
    const float gate = kind == TileBias::none ? 0.0f : p.gate[h * p.gate_head_stride + i];
    const float shift = kind == TileBias::far_before  ? gate * p.far[2 * h]
                        : kind == TileBias::far_after ? gate * p.far[2 * h + 1]
                                                      : 0.0f;
    const float* bias =
        kind == TileBias::band ? p.bias + h * p.bias_head_stride + i * p.bias_row_stride + first_key : nullptr;
    const __m512 scale = _mm512_set1_ps(p.scale);
    const __m512 g = _mm512_set1_ps(gate);
    __m512 top = _mm512_set1_ps(-__builtin_inff());
    for (int64_t c = 0; c < keys; c += 16) {
        const __mmask16 valid = lanes_below(keys - c);
        __m512 x = _mm512_mul_ps(_mm512_loadu_ps(s + c), scale);
        if (bias != nullptr) {
            x = _mm512_fmadd_ps(g, _mm512_maskz_loadu_ps(valid, bias + c), x);
        }
        _mm512_storeu_ps(s + c, x);
        top = _mm512_mask_max_ps(top, valid, top, x);
    }
    const float tile_max = _mm512_reduce_max_ps(top) + shift;
    const float new_max = row_max > tile_max ? row_max : tile_max;
    alpha = __builtin_expf(row_max - new_max);
    const __m512 offset = _mm512_set1_ps(new_max - shift);
    __m512 sum = _mm512_setzero_ps();
    for (int64_t c = 0; c < keys; c += 16) {
        const __mmask16 valid = lanes_below(keys - c);
        const __m512 w = _mm512_maskz_mov_ps(valid, exp_ps(_mm512_sub_ps(_mm512_loadu_ps(s + c), offset)));
        _mm512_storeu_ps(s + c, w);
        sum = _mm512_add_ps(sum, w);
        if (weights16 != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(weights16 + c),
                                reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(w)));
        }
    }
    row_sum = row_sum * alpha + _mm512_reduce_add_ps(sum);
    row_max = new_max;
}

template <bool kBf16>
void attend(const AttentionProblem& p, int64_t first, int64_t end, float* scratch) {
    const Buffers b = split(p, scratch);
    const int64_t blocks = query_blocks(p);
    const int64_t stride = p.keys; // of the scores and weights buffers
    for (int64_t task = first; task < end; ++task) {
        const int64_t h = task / blocks;
        const int64_t packed = h - p.packed_first_head; // the head's place in the packed keys and values
        const int64_t first_query = (task % blocks) * p.queries;
        const int64_t count = p.queries < p.frames - first_query ? p.queries : p.frames - first_query;
        for (int64_t x = 0; x < count * kDim; ++x) {
            b.o[x] = 0.0f;
        }
        for (int64_t r = 0; r < count; ++r) {
            b.row_max[r] = -__builtin_inff();
            b.row_sum[r] = 0.0f;
        }
        for (int64_t first_key = 0; first_key < p.frames; first_key += p.keys) {
            const int64_t keys = p.keys < p.frames - first_key ? p.keys : p.frames - first_key;
            const TileBias kind = tile_bias(p, first_query, first_query + count, first_key, first_key + keys);
            for (int64_t c = 0; c < keys; c += kChunk) {
                for (int64_t r = 0; r < count; r += kRows) {
                    const int64_t rows = count - r < kRows ? count - r : kRows;
                    float* s = b.scores + r * stride + c;
                    if constexpr (kBf16) {
                        const auto* q = static_cast<const uint16_t*>(p.q.data) + h * p.q.head_stride +
                                        (first_query + r) * p.q.row_stride;
                        const uint16_t* kp = p.k_pairs + (packed * p.padded_frames + first_key + c) * kDim;
                        for_rows(rows,
                                 [&](auto n) { scores_bf16<decltype(n)::value>(q, p.q.row_stride, kp, s, stride); });
                    } else {
                        const auto* q = static_cast<const float*>(p.q.data) + h * p.q.head_stride +
                                        (first_query + r) * p.q.row_stride;
                        const float* kt = p.k_t + (packed * p.padded_frames + first_key + c) * kDim;
                        for_rows(rows,
                                 [&](auto n) { scores_f32<decltype(n)::value>(q, p.q.row_stride, kt, s, stride); });
                    }
                }
            }
            for (int64_t r = 0; r < count; ++r) {
                softmax_row(p, kind, h, first_query + r, first_key, keys, b.scores + r * stride, b.row_max[r],
                            b.row_sum[r], b.alpha[r], kBf16 ? b.weights + r * stride : nullptr);
            }
            for (int64_t r = 0; r < count; r += kRows) {
                const int64_t rows = count - r < kRows ? count - r : kRows;
                if constexpr (kBf16) {
                    const uint16_t* vp = p.v_pairs + (packed * (p.padded_frames / 2) + first_key / 2) * 2 * kDim;
                    for_rows(rows, [&](auto n) {
                        weighted_bf16<decltype(n)::value>(b.weights + r * stride, stride, b.alpha + r, vp,
                                                          (keys + 1) / 2, b.o + r * kDim);
                    });
                } else {
                    const float* v = p.v_rows + (packed * p.padded_frames + first_key) * kDim;
                    for_rows(rows, [&](auto n) {
                        weighted_f32<decltype(n)::value>(b.scores + r * stride, stride, b.alpha + r, v, kDim, keys,
                                                         b.o + r * kDim);
                    });
                }
            }
        }
        for (int64_t r = 0; r < count; ++r) {
            const __m512 inverse = _mm512_set1_ps(1.0f / b.row_sum[r]);
            float* out = p.out + (first_query + r) * p.heads * kDim + h * kDim;
            for (int c = 0; c < kVectors; ++c) {
                _mm512_storeu_ps(out + 16 * c, _mm512_mul_ps(inverse, _mm512_loadu_ps(b.o + r * kDim + 16 * c)));
            }
        }
    }
}

} // namespace

void attend_avx512(const AttentionProblem& p, int64_t first, int64_t end, float* scratch) {
    attend<false>(p, first, end, scratch);
}

void attend_avx512_bf16(const AttentionProblem& p, int64_t first, int64_t end, float* scratch) {
    attend<true>(p, first, end, scratch);
}

} // namespace timbre::kernels
