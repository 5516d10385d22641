/*
 * Computes softmax attention with an optional gated position bias, either through framework
 * operators or through tiled CPU kernels. On the tiled route, fused_attention normalises dtype and
 * layout, describes the call in an AttentionProblem of raw pointers, repacks keys and values for a
 * few heads at a time and lets threads draw tasks from a shared counter. A task is one block of
 * queries of one head and writes its own part of the output, so tasks need no locking. The problem
 * owns nothing: the tensors behind its pointers must stay alive until the parallel loop has ended.
 */
#include "kernels/fused_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include "base/bfloat16_support.h"

namespace timbre::kernels {
namespace {

// The vector kernels hard-code this width and the chunk of 64 below as kDim and kChunk, so the
// values have to change together.
constexpr int64_t kVectorHeadDim = 64;
constexpr int64_t kKeyAlignment = 64; // keys of one scores micro-kernel

// For non-negative values and a positive step: with step 64, 65 becomes 128, while 64 and 0 stay
// as they are.
int64_t round_up(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

// Strides count elements, not bytes, and the stride of the last dimension is not recorded, so x
// must already have each row's values adjacent.
AttentionProblem::Rows rows_of(const torch::Tensor& x) { return {x.data_ptr(), x.stride(0), x.stride(1)}; }

// Keys and values as the vector kernels read them, padded with zeros: keys
// in chunks of 64 (kKeyAlignment), each chunk's values adjacent.
torch::Tensor padded_rows(const torch::Tensor& x, int64_t padded) {
    // The zeros matter: with an odd number of keys the bfloat16 kernel multiplies the row after
    // the last one by a zero weight, and an uninitialised infinity or NaN there would turn the sum
    // into NaN.
    torch::Tensor rows = torch::zeros({x.size(0), padded, x.size(2)}, x.options());
    rows.narrow(1, 0, x.size(1)).copy_(x);
    return rows;
}

// Puts the same dimension of 64 keys side by side, so that one broadcast query value multiplies
// whole vectors of keys. `padded` must be a multiple of 64: 100 frames padded to 128 give two
// chunks, and key 70 is lane 6 of chunk 1.
torch::Tensor keys_by_dimension(const torch::Tensor& k, int64_t padded) {
    const int64_t heads = k.size(0);
    const int64_t dim = k.size(2);
    return padded_rows(k, padded)
        .view({heads, padded / kKeyAlignment, kKeyAlignment, dim})
        .permute({0, 1, 3, 2})
        .contiguous();
}

// Same chunks as keys_by_dimension, but dimensions 2m and 2m + 1 of a key stay together, since one
// bfloat16 dot-product step consumes two of them. The dimension must therefore be even; the
// integer view halves it and the view back restores it.
torch::Tensor key_pairs(const torch::Tensor& k, int64_t padded) {
    const int64_t heads = k.size(0);
    const int64_t dim = k.size(2);
    // Each pair moved as one 32-bit value: eight times faster than the
    // framework's copy of 2-element runs.
    return padded_rows(k, padded)
        .view(torch::kInt)
        .view({heads, padded / kKeyAlignment, kKeyAlignment, dim / 2})
        .permute({0, 1, 3, 2})
        .contiguous()
        .view(torch::kBFloat16)
        .view({heads, padded / kKeyAlignment, dim / 2, kKeyAlignment, 2});
}

// Here the pairs run across keys: values of keys 2m and 2m + 1 are interleaved to meet the two
// adjacent weights of one step. Tiles start at multiples of 64, so no pair straddles two tiles.
torch::Tensor value_pairs(const torch::Tensor& v, int64_t padded) {
    const int64_t heads = v.size(0);
    const int64_t dim = v.size(2);
    return padded_rows(v, padded).view({heads, padded / 2, 2, dim}).permute({0, 1, 3, 2}).contiguous();
}

// Devices other than the CPU: the framework's products and softmax, a block
// of queries at a time so that at most 2^24 scores exist at once.
torch::Tensor framework_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                                  const GatedBias& bias) {
    const int64_t heads = q.size(0);
    const int64_t frames = q.size(1);
    const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(2)));
    const torch::Tensor keys = k.to(torch::kFloat).transpose(1, 2);
    const torch::Tensor values = v.to(torch::kFloat);
    const torch::Tensor out = torch::empty({frames, heads, q.size(2)}, q.options().dtype(torch::kFloat));
    // With 12 heads and 6000 frames this gives 16777216 / 72000 = 233 queries per block. The lower
    // bound keeps one query per block even if its scores alone exceed the budget.
    const int64_t block = std::clamp<int64_t>((int64_t{1} << 24) / std::max<int64_t>(1, heads * frames), 1, frames);
    for (int64_t first = 0; first < frames; first += block) {
        const int64_t count = std::min(block, frames - first);
        torch::Tensor scores = torch::matmul(q.narrow(1, first, count).to(torch::kFloat), keys).mul_(scale);
        // Windows come out by ascending start, the reverse of query order, hence the flip. For T =
        // 5, first = 1 and count = 2, windows 2 and 3 are taken and flipped to 3, 2, which are the
        // starts T - 1 - i of queries 1 and 2.
        if (bias.gate.defined()) {
            // Offset form: row i is the window of T values from T - 1 - i.
            const torch::Tensor rows =
                bias.values.dim() == 2
                    ? bias.values.unfold(1, frames, 1).narrow(1, frames - first - count, count).flip({1})
                    : bias.values.narrow(1, first, count);
            scores.add_(bias.gate.narrow(1, first, count).unsqueeze(2) * rows);
        }
        out.narrow(0, first, count).copy_(torch::matmul(torch::softmax(scores, -1), values).transpose(0, 1));
    }
    return out;
}

} // namespace

// Looks at the CPU and the dtype only; fused_attention also requires heads of 64 values before it
// picks a vector kernel.
bool fused_attention_vectorised(torch::ScalarType dtype) {
    return dtype == torch::kBFloat16 ? cpu_has_avx512_bf16() : cpu_has_avx512();
}

torch::Tensor fused_attention(const torch::Tensor& q_in, const torch::Tensor& k_in, const torch::Tensor& v_in,
                              const GatedBias& bias, const AttentionTiles& tiles, AttentionKernel kernel) {
    TORCH_CHECK(q_in.dim() == 3 && q_in.sizes() == k_in.sizes() && q_in.sizes() == v_in.sizes(),
                "fused attention takes q, k and v of one shape [H, T, D]");
    TORCH_CHECK(q_in.scalar_type() == k_in.scalar_type() && q_in.scalar_type() == v_in.scalar_type() &&
                    (q_in.scalar_type() == torch::kFloat || q_in.scalar_type() == torch::kBFloat16),
                "fused attention takes q, k and v all float32 or all bfloat16");
    // On this route `tiles` and `constant_beyond` have no effect, and the bias is added in full
    // for every key.
    if (!q_in.device().is_cpu() || kernel == AttentionKernel::framework) {
        return framework_attention(q_in, k_in, v_in, bias);
    }
    const int64_t heads = q_in.size(0);
    const int64_t frames = q_in.size(1);
    const int64_t dim = q_in.size(2);
    // Excluding zero frames also keeps the division by head_bytes below from dividing by zero; an
    // empty input takes the portable route, which then has no tasks.
    const bool vector = kernel == AttentionKernel::fastest && dim == kVectorHeadDim && cpu_has_avx512() && frames > 0;
    const bool bf16 = vector && q_in.scalar_type() == torch::kBFloat16 && cpu_has_avx512_bf16();
    // Each row's values adjacent, in the dtype the chosen kernel reads.
    const auto prepared = [&](const torch::Tensor& x) {
        // Without the bfloat16 kernel, bfloat16 inputs are widened to float32 here, because both
        // other kernels read floats. Inputs already in the right form are used in place without a
        // copy.
        const torch::Tensor typed = bf16 ? x : x.to(torch::kFloat);
        return typed.stride(2) == 1 ? typed : typed.contiguous();
    };
    const torch::Tensor q = prepared(q_in);
    const torch::Tensor k = prepared(k_in);
    const torch::Tensor v = prepared(v_in);

    AttentionProblem p;
    p.heads = heads;
    p.frames = frames;
    p.head_dim = dim;
    p.scale = 1.0f / std::sqrt(static_cast<float>(dim));
    p.q = rows_of(q);
    p.k = rows_of(k);
    p.v = rows_of(v);
    p.queries = std::max<int64_t>(1, tiles.queries);
    // Whole chunks per tile let every tile begin on a chunk boundary of the packed keys: a request
    // for 100 keys becomes 128.
    p.keys = round_up(std::max<int64_t>(1, tiles.keys), kKeyAlignment);
    p.padded_frames = round_up(frames, kKeyAlignment);

    // Declared outside the branch because p keeps raw pointers into them until the kernels finish.
    // Without a gate, p.gate stays null, which the kernels read as no bias.
    torch::Tensor gate;
    torch::Tensor values;
    torch::Tensor far;
    if (bias.gate.defined()) {
        gate = bias.gate.to(torch::kFloat).contiguous();
        values = bias.values.to(torch::kFloat).contiguous();
        TORCH_CHECK(gate.sizes() == torch::IntArrayRef({heads, frames}), "the bias gate must be [H, T]");
        p.gate = gate.data_ptr<float>();
        p.gate_head_stride = frames;
        if (values.dim() == 2) {
            TORCH_CHECK(values.sizes() == torch::IntArrayRef({heads, 2 * frames - 1}),
                        "offset bias must be [H, 2T - 1]");
            // Row i's bias for key j is values[j - i + T - 1]: the rows run backwards through one vector.
            p.bias = values.data_ptr<float>() + (frames - 1);
            p.bias_head_stride = 2 * frames - 1;
            // For T = 4, query 2 and key 1 read index 3 - 2 + 1 = 2, the entry for offset -1. The
            // last query starts at index 0, so no row reaches before the vector.
            p.bias_row_stride = -1;
            // Distances go up to T - 1 at most, so a larger bound could never apply and is left at
            // 0. `far` interleaves two values per head: the first entry for keys before the query,
            // the last for keys after it.
            if (bias.constant_beyond > 0 && bias.constant_beyond < frames) {
                far = torch::stack({values.select(1, 0), values.select(1, 2 * frames - 2)}, 1).contiguous();
                p.constant_beyond = bias.constant_beyond;
                p.far = far.data_ptr<float>();
            }
        } else {
            TORCH_CHECK(values.sizes() == torch::IntArrayRef({heads, frames, frames}), "whole bias must be [H, T, T]");
            p.bias = values.data_ptr<float>();
            p.bias_head_stride = frames * frames;
            p.bias_row_stride = frames;
        }
    }

    const torch::Tensor out = torch::empty({frames, heads, dim}, q.options().dtype(torch::kFloat));
    p.out = out.data_ptr<float>();
    const auto run = bf16 ? attend_avx512_bf16 : vector ? attend_avx512 : attend_portable;
    const int64_t scratch_size = scratch_floats(p);
    const int64_t blocks = query_blocks(p);
    // The vector kernels' packed keys and values are made for a few heads at
    // a time (on long inputs all heads' would outgrow the score buffers that
    // this attention replaces).
    const int64_t head_bytes = 2 * p.padded_frames * dim * static_cast<int64_t>(bf16 ? 2 : 4);
    // For 6016 padded float32 frames a head takes 2 * 6016 * 64 * 4 = 3080192 bytes, so 32 MiB
    // hold 10 heads and 12 heads run in rounds of 10 and 2. The portable kernel reads keys and
    // values in place and needs one round.
    const int64_t heads_at_once = vector ? std::clamp<int64_t>(tiles.packed_bytes / head_bytes, 1, heads) : heads;
    for (int64_t first_head = 0; first_head < heads; first_head += heads_at_once) {
        const int64_t count = std::min(heads_at_once, heads - first_head);
        torch::Tensor packed_keys;
        torch::Tensor packed_values;
        // Task numbers count over all heads, while the packed buffers start at this head; the
        // kernels subtract it to find their place.
        p.packed_first_head = first_head;
        if (bf16) {
            packed_keys = key_pairs(k.narrow(0, first_head, count), p.padded_frames);
            packed_values = value_pairs(v.narrow(0, first_head, count), p.padded_frames);
            p.k_pairs = reinterpret_cast<const uint16_t*>(packed_keys.data_ptr());
            p.v_pairs = reinterpret_cast<const uint16_t*>(packed_values.data_ptr());
        } else if (vector) {
            packed_keys = keys_by_dimension(k.narrow(0, first_head, count), p.padded_frames);
            p.k_t = packed_keys.data_ptr<float>();
            // Rows of the layer's [T, 3E] product lie 12 KB apart, a multiple
            // of 4 KB: all of a tile's values would fall into the same few sets
            // of the first-level cache.
            packed_values = padded_rows(v.narrow(0, first_head, count), p.padded_frames);
            p.v_rows = packed_values.data_ptr<float>();
        }
        // Threads take the next task as they finish one, in head order: a
        // slow or preempted thread holds up no fixed share of the work, and
        // the threads at work share the keys and values they stream.
        const int64_t end = (first_head + count) * blocks;
        // With 63 blocks per head, a round of heads 10 and 11 covers tasks 630 to 755.
        std::atomic<int64_t> next{first_head * blocks};
        // The range only starts workers and its bounds are ignored: each worker draws from the
        // counter until it passes `end`, so all tasks run however many workers start. The loop
        // returns after they finish, and only then may the packed tensors be released.
        at::parallel_for(0, at::get_num_threads(), 1, [&](int64_t, int64_t) {
            std::vector<float> scratch(static_cast<size_t>(scratch_size));
            for (int64_t task = next++; task < end; task = next++) {
                run(p, task, task + 1, scratch.data());
            }
        });
    }
    return out;
}

// The plain C++ form for any CPU and head width: float32 inputs, the same
// tiles and online softmax as the vector kernels.

void attend_portable(const AttentionProblem& p, int64_t first, int64_t end, float* scratch) {
    const int64_t blocks = query_blocks(p);
    const int64_t dim = p.head_dim;
    float* scores = scratch;              // one row of a tile
    float* o = scores + p.keys;           // [queries, D]
    float* row_max = o + p.queries * dim; // [queries]
    float* row_sum = row_max + p.queries; // [queries]
    const auto* q_data = static_cast<const float*>(p.q.data);
    const auto* k_data = static_cast<const float*>(p.k.data);
    const auto* v_data = static_cast<const float*>(p.v.data);
    for (int64_t task = first; task < end; ++task) {
        const int64_t h = task / blocks;
        const int64_t first_query = (task % blocks) * p.queries;
        const int64_t count = std::min(p.queries, p.frames - first_query);
        std::fill(o, o + count * dim, 0.0f);
        // A maximum of minus infinity makes the first tile's factor exp(-inf) = 0, so the first
        // tile needs no special case.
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
                // Outside the band the bias is equal for all keys of the tile, so it is applied
                // once to the row's maximum instead of to each score.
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
                const float new_max = std::max(row_max[r], tile_max + shift);
                // Output and sum so far are relative to the old maximum, and alpha moves them to
                // the new one. If tile maxima are 1, 3 and 2, the factors after the first tile are
                // exp(-2) and 1. With finite scores no weight exceeds 1, so the exponentials
                // cannot overflow.
                const float alpha = std::exp(row_max[r] - new_max);
                float* oi = o + r * dim;
                for (int64_t d = 0; d < dim; ++d) {
                    oi[d] *= alpha;
                }
                float sum = 0.0f;
                for (int64_t c = 0; c < keys; ++c) {
                    // Equals exp(score + shift - new_max); the stored scores never include the
                    // shift.
                    const float weight = std::exp(scores[c] - (new_max - shift));
                    sum += weight;
                    const float* vj = v_data + h * p.v.head_stride + (first_key + c) * p.v.row_stride;
                    for (int64_t d = 0; d < dim; ++d) {
                        oi[d] += weight * vj[d];
                    }
                }
                // The sum must take the same alpha as the output row, or the final quotient would
                // mix two scales.
                row_sum[r] = row_sum[r] * alpha + sum;
                row_max[r] = new_max;
            }
        }
        for (int64_t r = 0; r < count; ++r) {
            float* out = p.out + (first_query + r) * p.heads * dim + h * dim;
            for (int64_t d = 0; d < dim; ++d) {
                // Dividing by the sum cancels the common factor exp(-row_max), leaving the exact
                // softmax weighting up to rounding.
                out[d] = o[r * dim + d] / row_sum[r];
            }
        }
    }
}

} // namespace timbre::kernels
