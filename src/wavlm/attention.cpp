#include "wavlm/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <torch/torch.h>
#include <torch/version.h>

#include "wavlm/bfloat16_attention.h"
#include "wavlm/time_major_convolution.h"

namespace timbre::wavlm {
namespace {

constexpr int64_t kBucketCount = 320;         // table rows: two halves of 160
constexpr int64_t kBucketsPerSide = 160;      // rows for keys at or before the query, then after it
constexpr int64_t kExactDistances = 80;       // one row per distance below this
constexpr int64_t kLastBucketOfSide = 159;
constexpr double kLogDistanceRange = 2.3025851249694824; // ln(800 / 80) in single precision
constexpr int64_t kGateHeads = 16;
constexpr int64_t kGateOutputs = 8;           // two gates of four summed values each

// True when `part` starts `index` blocks of `block` elements after `first` in its storage.
bool follows(const torch::Tensor& first, const torch::Tensor& part, int64_t index, int64_t block) {
    return part.is_contiguous() && part.scalar_type() == first.scalar_type() && part.device() == first.device() &&
           part.storage().is_alias_of(first.storage()) &&
           part.storage_offset() == first.storage_offset() + index * block;
}

// softmax(q k^T / sqrt(D) + bias) v for [H, count, D] queries against
// [H, T, D] keys and values. `scores` [H, count, T] holds the bias when
// `biased`, else anything; `weights` is scratch of the same size.
#if TORCH_VERSION_MAJOR >= 2
// libtorch 2's fused attention takes the additive bias and works through
// cache-sized tiles of the scores, where separate products and a softmax
// stream [H, count, T] values through memory three times and scale poorly
// over many threads. It needs no weight buffer.
constexpr bool kNeedsWeightBuffer = false;

torch::Tensor attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, torch::Tensor& scores,
                     bool biased, torch::Tensor&) {
    const c10::optional<torch::Tensor> mask = biased ? c10::optional<torch::Tensor>(scores.unsqueeze(0)) : c10::nullopt;
    return at::scaled_dot_product_attention(q.unsqueeze(0), k.unsqueeze(0), v.unsqueeze(0), mask)[0];
}
#else
constexpr bool kNeedsWeightBuffer = true;

torch::Tensor attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, torch::Tensor& scores,
                     bool biased, torch::Tensor& weights) {
    const double scale = std::sqrt(static_cast<float>(q.size(-1)));
    if (biased) {
        scores.baddbmm_(q, k.transpose(1, 2), /*beta=*/1.0, /*alpha=*/1.0 / scale);
    } else {
        torch::bmm_out(scores, q, k.transpose(1, 2)).div_(scale);
    }
    torch::softmax_out(weights, scores, -1);
    return torch::bmm(weights, v);
}
#endif

} // namespace

WavLMAttentionImpl::WavLMAttentionImpl(int64_t embed_dim_, int64_t num_heads_, bool has_relative_bias_)
    : embed_dim(embed_dim_),
      num_heads(num_heads_),
      head_dim(embed_dim_ / num_heads_),
      has_relative_bias(has_relative_bias_) {
    fuse_projections();
    out_proj = register_module("out_proj", torch::nn::Linear(embed_dim, embed_dim));
    if (has_relative_bias) {
        relative_attention_bias = register_module("relative_attention_bias", torch::nn::Embedding(kBucketCount, num_heads));
    }
    grep_a = register_parameter("grep_a", torch::zeros({1, kGateHeads, 1, 1}));
    grep_linear = register_module("grep_linear", torch::nn::Linear(head_dim, kGateOutputs));
}

WavLMAttentionImpl::~WavLMAttentionImpl() = default;

void WavLMAttentionImpl::fuse_projections() {
    // One [3E, E] weight and [3E] bias hold q, k and v one after another, and
    // the three registered parameters are views of them, which the checkpoint
    // copy then fills. The layers are built empty and widened onto the views,
    // so no full-size storage of their own is made and dropped.
    torch::NoGradGuard no_grad;
    const torch::Tensor weight = torch::empty({3 * embed_dim, embed_dim});
    const torch::Tensor bias = torch::empty({3 * embed_dim});
    const std::array<std::pair<const char*, torch::nn::Linear*>, 3> projections{
        {{"q_proj", &q_proj}, {"k_proj", &k_proj}, {"v_proj", &v_proj}}};
    int64_t index = 0;
    for (const auto& [name, member] : projections) {
        torch::nn::Linear projection(torch::nn::LinearOptions(embed_dim, 0));
        projection->options.out_features(embed_dim);
        projection->weight.set_(weight.storage(), index * embed_dim * embed_dim, {embed_dim, embed_dim},
                                {embed_dim, 1});
        projection->bias.set_(bias.storage(), index * embed_dim, {embed_dim}, {1});
        projection->reset_parameters(); // the framework's initial values
        *member = register_module(name, projection);
        ++index;
    }
}

bool WavLMAttentionImpl::projections_fused() const {
    const torch::Tensor& weight = q_proj->weight;
    const torch::Tensor& bias = q_proj->bias;
    const int64_t weight_block = embed_dim * embed_dim;
    return weight.is_contiguous() && bias.is_contiguous() && follows(weight, k_proj->weight, 1, weight_block) &&
           follows(weight, v_proj->weight, 2, weight_block) && follows(bias, k_proj->bias, 1, embed_dim) &&
           follows(bias, v_proj->bias, 2, embed_dim);
}

torch::Tensor WavLMAttentionImpl::bias_of_relative(const torch::Tensor& relative) {
    const torch::Tensor key_after_query = (relative > 0).to(torch::kLong);
    const torch::Tensor distance = relative.abs();
    const torch::Tensor is_exact = distance < kExactDistances;
    // Logarithmic classes for larger distances; 800 frames would reach the next half.
    torch::Tensor log_class = (distance.to(torch::kFloat) / kExactDistances).log() / kLogDistanceRange *
                              (kBucketsPerSide - kExactDistances);
    log_class = kExactDistances + log_class.to(torch::kLong);
    log_class = torch::minimum(log_class, torch::full_like(log_class, kLastBucketOfSide));
    const torch::Tensor bucket = torch::where(is_exact, distance, log_class) + key_after_query * kBucketsPerSide;
    return relative_attention_bias->forward(bucket);
}

torch::Tensor WavLMAttentionImpl::compute_bias(int32_t frames) {
    if (!has_relative_bias) {
        return {};
    }
    const auto index_options = torch::TensorOptions().dtype(torch::kLong).device(relative_attention_bias->weight.device());
    const torch::Tensor query_frame = torch::arange(frames, index_options).unsqueeze(1);
    const torch::Tensor key_frame = torch::arange(frames, index_options).unsqueeze(0);
    return bias_of_relative(key_frame - query_frame).permute({2, 0, 1}).unsqueeze(0);
}

torch::Tensor WavLMAttentionImpl::compute_bias_by_offset(int32_t frames) {
    if (!has_relative_bias) {
        return {};
    }
    const auto index_options = torch::TensorOptions().dtype(torch::kLong).device(relative_attention_bias->weight.device());
    const torch::Tensor relative = torch::arange(1 - static_cast<int64_t>(frames), frames, index_options);
    return bias_of_relative(relative).t().contiguous();
}

torch::Tensor WavLMAttentionImpl::project(const torch::Tensor& x) {
    if (!projections_fused()) {
        return torch::cat({q_proj->forward(x), k_proj->forward(x), v_proj->forward(x)}, -1);
    }
    const torch::Tensor weight = q_proj->weight.as_strided({3 * embed_dim, embed_dim}, {embed_dim, 1});
    const torch::Tensor bias = q_proj->bias.as_strided({3 * embed_dim}, {1});
    return time_major_linear(x, weight, bias);
}

torch::Tensor WavLMAttentionImpl::split_heads(const torch::Tensor& x) const {
    return x.view({x.size(0), x.size(1), num_heads, head_dim}).transpose(1, 2);
}

torch::Tensor WavLMAttentionImpl::bias_gate(const torch::Tensor& input_heads) {
    const int64_t batch = input_heads.size(0);
    const int64_t frames = input_heads.size(2);
    torch::Tensor g = grep_linear->forward(input_heads);
    g = g.view({batch, num_heads, frames, 2, kGateOutputs / 2}).sum(-1);
    g = torch::sigmoid(g);
    const std::vector<torch::Tensor> halves = g.chunk(2, -1);
    const torch::Tensor& gate_a = halves[0];
    const torch::Tensor& gate_b = halves[1];
    return gate_a * (gate_b * grep_a - 1.0) + 2.0;
}

torch::Tensor WavLMAttentionImpl::forward(torch::Tensor x, torch::Tensor bias) {
    return forward(x, PositionBias::whole(std::move(bias)));
}

torch::Tensor WavLMAttentionImpl::forward(const torch::Tensor& x, const PositionBias& bias, int64_t score_elements) {
    const int64_t batch = x.size(0);
    const int64_t frames = x.size(1);
    // Query, key and value in the projection's precision (bfloat16 or float);
    // scores, bias and softmax in float.
    const bool bfloat16 = q_proj->weight.scalar_type() == torch::kBFloat16;
    const torch::Tensor qkv = project(x.to(q_proj->weight.scalar_type()));
    const torch::Tensor gate = bias.defined() ? bias_gate(split_heads(x)) : torch::Tensor();
    const auto score_options = qkv.options().dtype(torch::kFloat);

    // Heads are written straight into [B, T, H, D], the layout out_proj reads.
    const torch::Tensor o = torch::empty({batch, frames, num_heads, head_dim}, qkv.options());
    const int64_t block = std::clamp<int64_t>(score_elements / std::max<int64_t>(1, num_heads * frames), 1, frames);
    // One score (or gated-bias) buffer and one weight buffer serve every
    // block: blocks are larger than what the heap keeps for reuse, so fresh
    // ones would be new pages, faulted in and zeroed, for every block of every layer.
    const torch::Tensor score_buffer = torch::empty({num_heads * block * frames}, score_options);
    const torch::Tensor weight_buffer =
        kNeedsWeightBuffer || bfloat16 ? torch::empty_like(score_buffer) : torch::Tensor();
    const auto block_view = [&](const torch::Tensor& buffer, int64_t count) {
        return buffer.narrow(0, 0, num_heads * count * frames).view({num_heads, count, frames});
    };
    for (int64_t b = 0; b < batch; ++b) {
        // [H, T, D] views of the one product: no copy per head.
        const auto heads = [&](int64_t part) {
            return qkv[b].narrow(1, part * embed_dim, embed_dim).view({frames, num_heads, head_dim}).transpose(0, 1);
        };
        const torch::Tensor q = heads(0);
        const torch::Tensor k = heads(1);
        const torch::Tensor v = heads(2);
        for (int64_t first = 0; first < frames; first += block) {
            const int64_t count = std::min(block, frames - first);
            // The block's queries run last first, the order in which the
            // bias rows come without a copy; only [H, count, D] values are
            // reversed, never the [H, count, T] scores.
            const torch::Tensor q_block = q.narrow(1, first, count).flip({1});
            torch::Tensor scores = block_view(score_buffer, count);
            if (gate.defined()) {
                torch::mul_out(scores, gate[b].narrow(1, first, count).flip({1}), bias.rows_last_first(first, count)[0]);
            }
            torch::Tensor weights = weight_buffer.defined() ? block_view(weight_buffer, count) : torch::Tensor();
            const torch::Tensor attended = bfloat16 ? attend_in_bfloat16(q_block, k, v, scores, gate.defined(), weights)
                                                    : attend(q_block, k, v, scores, gate.defined(), weights);
            o[b].narrow(0, first, count).copy_(attended.flip({1}).transpose(0, 1));
        }
    }
    return time_major_linear(o.view({batch, frames, embed_dim}), out_proj->weight, out_proj->bias).to(x.scalar_type());
}

} // namespace timbre::wavlm
