// Attention of one batch entry in one pass per block of queries: scores
// against every key, the gated position bias, an online softmax and the
// weighted sum of values, with the scores held only in cache-sized tiles.
// Long inputs thus never stream [heads, block, T] values through memory, and
// the bias beyond its band costs one value per query row.
#pragma once

#include <cstdint>

// The part above the framework's is what the AVX-512 file sees: one call as
// the kernels see it, raw pointers and strides only, since that file must
// include no framework header (its instructions would leak into inline code
// that other files share).
namespace timbre::kernels {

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
static inline TileBias tile_bias(const AttentionProblem& p, int64_t first_query, int64_t end_query, int64_t first_key,
                                 int64_t end_key) {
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

} // namespace timbre::kernels

#ifndef TIMBRE_INSTRUCTION_SET_FILE

#include <torch/types.h>

namespace timbre::kernels {

// Pieces of the fused attention: each task takes `queries` query frames of
// one head through all keys, `keys` scores per query at a time (rounded up to
// a multiple of 64); keys and values are repacked for as many heads at a time
// as fit in `packed_bytes` (at least one).
struct AttentionTiles {
    int64_t queries = 96;
    int64_t keys = 256;
    int64_t packed_bytes = int64_t{32} << 20;
};

// Bias of key frame j towards query frame i in head h: gate[h][i] * value(h, i, j).
struct GatedBias {
    // [H, T] float32, or undefined for no bias at all.
    torch::Tensor gate;
    // Either [H, 2T - 1] by key-minus-query offset (value at j - i + T - 1),
    // or [H, T, T] whole, both float32.
    torch::Tensor values;
    // Offsets m with |m| >= this all carry the value of the offset form's
    // first (m < 0) or last (m > 0) entry; 0 when nothing is known. Tiles of
    // keys lying wholly beyond it then need no per-element bias.
    int64_t constant_beyond = 0;
};

enum class AttentionKernel {
    fastest,   // the CPU's widest instructions where it has them
    portable,  // plain C++, for any CPU
    framework, // the framework's operators, block by block: what other devices run
};

// softmax(q k^T / sqrt(D) + bias) v for q, k, v [H, T, D] (the same dtype,
// float32 or bfloat16; each row's D values adjacent). Returns [T, H, D]
// float32. bfloat16 products accumulate in float32, from bfloat16 weights.
torch::Tensor fused_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                              const GatedBias& bias, const AttentionTiles& tiles = {},
                              AttentionKernel kernel = AttentionKernel::fastest);

// True where `fastest` runs the AVX-512 kernel for inputs of this dtype.
bool fused_attention_vectorised(torch::ScalarType dtype);

} // namespace timbre::kernels

#endif
