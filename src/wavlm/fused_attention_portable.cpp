// The fused attention in plain C++ for any CPU and head width: float32
// inputs, the same tiles and online softmax as the vector kernels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "wavlm/fused_attention_problem.h"

namespace timbre::wavlm {

// Each task is one head with one block of queries and writes only that block's rows of that head,
// so disjoint task ranges can run at the same time if each has its own scratch. A row's softmax is
// built tile by tile, without holding all its scores at once.
void attend_portable(const AttentionProblem& p, int64_t first, int64_t end, float* scratch) {
    const int64_t blocks = query_blocks(p);
    const int64_t dim = p.head_dim;
    float* scores = scratch;                    // one row of a tile
    float* o = scores + p.keys;                 // [queries, D]
    float* row_max = o + p.queries * dim;       // [queries]
    float* row_sum = row_max + p.queries;       // [queries]
    const auto* q_data = static_cast<const float*>(p.q.data);
    const auto* k_data = static_cast<const float*>(p.k.data);
    const auto* v_data = static_cast<const float*>(p.v.data);
    for (int64_t task = first; task < end; ++task) {
        // With 100 frames and 32 queries per task there are 4 blocks: task 6 is head 1, queries 64
        // to 95, and task 7 holds only the last 4 queries.
        const int64_t h = task / blocks;
        const int64_t first_query = (task % blocks) * p.queries;
        const int64_t count = std::min(p.queries, p.frames - first_query);
        std::fill(o, o + count * dim, 0.0f);
        // Starting from minus infinity makes alpha exp(-inf) = 0 on the first tile, so that tile
        // sets the maximum alone.
        std::fill(row_max, row_max + count, -std::numeric_limits<float>::infinity());
        std::fill(row_sum, row_sum + count, 0.0f);
        for (int64_t first_key = 0; first_key < p.frames; first_key += p.keys) {
            const int64_t keys = std::min(p.keys, p.frames - first_key);
            const TileBias kind = tile_bias(p, first_query, first_query + count, first_key, first_key + keys);
            for (int64_t r = 0; r < count; ++r) {
                const int64_t i = first_query + r;
                const float* qi = q_data + h * p.q.head_stride + i * p.q.row_stride;
                const float gate = p.gate == nullptr ? 0.0f : p.gate[h * p.gate_head_stride + i];
                const float* bias = kind == TileBias::band
                                        ? p.bias + h * p.bias_head_stride + i * p.bias_row_stride + first_key
                                        : nullptr;
                // A far tile has one bias for all its keys, so it is left out of the scores and
                // enters through the maximum below.
                const float shift = kind == TileBias::far_before  ? gate * p.far[2 * h]
                                    : kind == TileBias::far_after ? gate * p.far[2 * h + 1]
                                                                  : 0.0f;
                float tile_max = -std::numeric_limits<float>::infinity();
                for (int64_t c = 0; c < keys; ++c) {
                    const float* kj = k_data + h * p.k.head_stride + (first_key + c) * p.k.row_stride;
                    float dot = 0.0f;
                    for (int64_t d = 0; d < dim; ++d) {
                        dot += qi[d] * kj[d];
                    }
                    float s = dot * p.scale;
                    if (kind == TileBias::band) {
                        s += gate * bias[c];
                    }
                    scores[c] = s;
                    tile_max = std::max(tile_max, s);
                }
                // Weights are kept relative to the largest score so far. If that rises from 2 to
                // 3, alpha is exp(-1), about 0.37, and rescales the earlier output and sum to the
                // new maximum.
                const float new_max = std::max(row_max[r], tile_max + shift);
                const float alpha = std::exp(row_max[r] - new_max);
                float* oi = o + r * dim;
                for (int64_t d = 0; d < dim; ++d) {
                    oi[d] *= alpha;
                }
                float sum = 0.0f;
                for (int64_t c = 0; c < keys; ++c) {
                    // The scores lack the shift, so it is taken off the maximum instead: this is
                    // exp(score + shift - new_max). The exponent does not rise above zero beyond
                    // rounding, which keeps finite scores from overflowing.
                    const float weight = std::exp(scores[c] - (new_max - shift));
                    sum += weight;
                    const float* vj = v_data + h * p.v.head_stride + (first_key + c) * p.v.row_stride;
                    for (int64_t d = 0; d < dim; ++d) {
                        oi[d] += weight * vj[d];
                    }
                }
                row_sum[r] = row_sum[r] * alpha + sum;
                row_max[r] = new_max;
            }
        }
        // Dividing has to wait for the last tile, since row_sum is the softmax denominator over
        // all keys.
        for (int64_t r = 0; r < count; ++r) {
            float* out = p.out + (first_query + r) * p.heads * dim + h * dim;
            for (int64_t d = 0; d < dim; ++d) {
                out[d] = o[r * dim + d] / row_sum[r];
            }
        }
    }
}

} // namespace timbre::wavlm
