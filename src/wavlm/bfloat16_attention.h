// The attention of one block of queries with bfloat16 products: q k^T and the
// weighted sum of values in bfloat16 with float32 sums, the bias, the scaling
// and the softmax in float32.
#pragma once

#include <torch/types.h>

namespace timbre::wavlm {

// softmax(q k^T / sqrt(D) + bias) v for bfloat16 [H, count, D] queries
// against bfloat16 [H, T, D] keys and values -> bfloat16 [H, count, D].
// `scores` float32 [H, count, T] holds the bias when `biased`, else anything;
// `weights` is float32 scratch of the same size.
torch::Tensor attend_in_bfloat16(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                                 torch::Tensor& scores, bool biased, torch::Tensor& weights);

} // namespace timbre::wavlm
