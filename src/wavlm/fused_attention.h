// Attention of one batch entry in one pass per block of queries: scores
// against every key, the gated position bias, an online softmax and the
// weighted sum of values, with the scores held only in cache-sized tiles.
// Long inputs thus never stream [heads, block, T] values through memory, and
// the bias beyond its band costs one value per query row.
#pragma once

#include <cstdint>

#include <torch/types.h>

#include "wavlm/block_sizes.h"

namespace timbre::wavlm {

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
    fastest,  // the CPU's widest instructions where it has them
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

} // namespace timbre::wavlm
