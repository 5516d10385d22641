// One fused attention call as the kernels see it: raw pointers and strides
// only, so that the AVX-512 kernel file includes no framework header (its
// instructions must not leak into inline code that other files share).
#pragma once

#include <cstdint>

namespace timbre::wavlm {

struct AttentionProblem {
    int64_t heads = 0;
    int64_t frames = 0;
    int64_t head_dim = 0;
    float scale = 1.0f; // applied to q k^T

    // Element (h, t, d) at data + h * head_stride + t * row_stride + d.
    struct Rows {
        const void* data = nullptr;
        int64_t head_stride = 0;
        int64_t row_stride = 0;
    };
    Rows q, k, v;

    // Repacked for the vector kernels, from head packed_first_head on, keys
    // zero-padded to padded_frames, in chunks of 64 keys: float32 keys
    // [heads, padded / 64, D, 64] (k_t) and values [heads, padded, D]
    // (v_rows); bfloat16 keys [heads, padded / 64, D / 2, 64, 2] and values
    // [heads, padded / 2, D, 2] (pairs of one dot-product step).
    int64_t packed_first_head = 0;
    const float* k_t = nullptr;
    const float* v_rows = nullptr;
    const uint16_t* k_pairs = nullptr;
    const uint16_t* v_pairs = nullptr;
    int64_t padded_frames = 0;

    // Bias of (h, i, j): gate[h * gate_head_stride + i] *
    // bias[h * bias_head_stride + i * bias_row_stride + j]; no bias when gate is null.
    const float* gate = nullptr;
    int64_t gate_head_stride = 0;
    const float* bias = nullptr;
    int64_t bias_head_stride = 0;
    int64_t bias_row_stride = 0;
    // Beyond this distance (0: never) the bias of head h is far[2h] for keys
    // before the query and far[2h + 1] after it.
    int64_t constant_beyond = 0;
    const float* far = nullptr;

    // Output (t, h, d) at out + t * heads * head_dim + h * head_dim + d.
    float* out = nullptr;

    int64_t queries = 0; // per task
    int64_t keys = 0;    // per tile, a multiple of 64
};

// The helpers are static: each file gets its own copy, compiled with its own
// instruction set.

// Task t is head t / blocks, query block t % blocks.
static inline int64_t query_blocks(const AttentionProblem& p) { return (p.frames + p.queries - 1) / p.queries; }

// Floats of scratch one thread needs: scores or probabilities of a tile,
// their bfloat16 copy, the output rows and three values per row.
static inline int64_t scratch_floats(const AttentionProblem& p) {
    return p.queries * p.keys + p.queries * p.keys / 2 + p.queries * p.head_dim + 3 * p.queries;
}

// Kind of the bias over one tile of keys for one block of queries.
enum class TileBias { none, band, far_before, far_after };

// For query frames [first_query, end_query) and keys [first_key, end_key).
static inline TileBias tile_bias(const AttentionProblem& p, int64_t first_query, int64_t end_query,
                                 int64_t first_key, int64_t end_key) {
    if (p.gate == nullptr) {
        return TileBias::none;
    }
    if (p.constant_beyond > 0) {
        if (first_key - (end_query - 1) >= p.constant_beyond) {
            return TileBias::far_after;
        }
        if ((end_key - 1) - first_query <= -p.constant_beyond) {
            return TileBias::far_before;
        }
    }
    return TileBias::band;
}

// Every function below runs tasks [first, end) with `scratch` of scratch_floats().
void attend_portable(const AttentionProblem& p, int64_t first, int64_t end, float* scratch);
void attend_avx512(const AttentionProblem& p, int64_t first, int64_t end, float* scratch);
void attend_avx512_bf16(const AttentionProblem& p, int64_t first, int64_t end, float* scratch);

} // namespace timbre::wavlm
