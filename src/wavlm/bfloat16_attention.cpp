/*
 * Runs scaled dot-product attention for one block of queries, overwriting the caller's `scores`
 * and `weights` as work space.
 */
#include "wavlm/bfloat16_attention.h"

#include <cmath>

#include <torch/torch.h>

namespace timbre::wavlm {

torch::Tensor attend_in_bfloat16(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                                 torch::Tensor& scores, bool biased, torch::Tensor& weights) {
    const double scale = 1.0 / std::sqrt(static_cast<float>(q.size(-1)));
    const torch::Tensor products = torch::bmm(q, k.transpose(1, 2));
    // add_ scales the products as it adds them, leaving the bias unscaled; copy_ discards whatever
    // `scores` held.
    if (biased) {
        scores.add_(products, scale);
    } else {
        scores.copy_(products).mul_(scale);
    }
    torch::softmax_out(weights, scores, -1);
    return torch::bmm(weights.to(torch::kBFloat16), v);
}

} // namespace timbre::wavlm
