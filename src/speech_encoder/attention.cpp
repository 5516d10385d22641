#include "speech_encoder/attention.h"

#include <array>
#include <cmath>
#include <utility>

#include <torch/torch.h>

#include "kernels/fused_attention.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/linear_layer.h"

namespace timbre::wavlm {
namespace {

constexpr int64_t kGateOutputs = 8; // two gates of four summed values each

// True when `part` starts `index` blocks of `block` elements after `first` in its storage.
bool follows(const torch::Tensor& first, const torch::Tensor& part, int64_t index, int64_t block) {
    return part.is_contiguous() && part.scalar_type() == first.scalar_type() && part.device() == first.device() &&
           part.storage().is_alias_of(first.storage()) &&
           part.storage_offset() == first.storage_offset() + index * block;
}

} // namespace

WavLMAttentionImpl::WavLMAttentionImpl(int64_t embed_dim_, int64_t num_heads_, bool has_relative_bias_,
                                       bool gated_, int64_t num_buckets_, int64_t max_distance_,
                                       bool initial_values, torch::Dtype projections_type)
    : embed_dim(embed_dim_), num_heads(num_heads_), head_dim(embed_dim_ / num_heads_),
      has_relative_bias(has_relative_bias_), gated(gated_), num_buckets(num_buckets_), max_distance(max_distance_) {
    fuse_projections(initial_values, projections_type);
    out_proj = register_module("out_proj", linear_layer(embed_dim, embed_dim, initial_values));
    if (has_relative_bias) {
        relative_attention_bias =
            register_module("relative_attention_bias", torch::nn::Embedding(num_buckets, num_heads));
    }
    if (gated) {
        grep_a = register_parameter("grep_a", torch::zeros({1, num_heads, 1, 1}));
        grep_linear = register_module("grep_linear", torch::nn::Linear(head_dim, kGateOutputs));
    }
}

WavLMAttentionImpl::~WavLMAttentionImpl() = default;

void WavLMAttentionImpl::fuse_projections(bool initial_values, torch::Dtype weight_type) {
    // One [3E, E] weight and [3E] bias hold q, k and v one after another, and
    // the three registered parameters are views of them, which the checkpoint
    // copy then fills. The layers are built empty and widened onto the views,
    // so no full-size storage of their own is made and dropped.
    torch::NoGradGuard no_grad;
    const torch::Tensor weight = torch::empty({3 * embed_dim, embed_dim}, weight_type);
    const torch::Tensor bias = torch::empty({3 * embed_dim});
    const std::array<std::pair<const char*, torch::nn::Linear*>, 3> projections{
        {{"q_proj", &q_proj}, {"k_proj", &k_proj}, {"v_proj", &v_proj}}};
    int64_t index = 0;
    for (const auto& [name, member] : projections) {
        torch::nn::Linear projection(torch::nn::LinearOptions(embed_dim, 0));
        projection->options.out_features(embed_dim);
        projection->weight.set_data(weight.narrow(0, index * embed_dim, embed_dim));
        projection->bias.set_data(bias.narrow(0, index * embed_dim, embed_dim));
        if (initial_values) {
            projection->reset_parameters(); // the framework's initial values
        }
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
    // Rows for keys at or before the query, then after it; in each half one
    // row per distance below `exact`, then logarithmic classes up to
    // max_distance, which would reach the next half.
    const int64_t per_side = num_buckets / 2;
    const int64_t exact = per_side / 2;
    // The range in single precision, as the float distances meet it.
    const auto log_range = static_cast<double>(
        static_cast<float>(std::log(static_cast<double>(max_distance) / static_cast<double>(exact))));
    const torch::Tensor key_after_query = (relative > 0).to(torch::kLong);
    const torch::Tensor distance = relative.abs();
    const torch::Tensor is_exact = distance < exact;
    torch::Tensor log_class =
        (distance.to(torch::kFloat) / static_cast<double>(exact)).log() / log_range * static_cast<double>(per_side - exact);
    log_class = exact + log_class.to(torch::kLong);
    log_class = torch::minimum(log_class, torch::full_like(log_class, per_side - 1));
    const torch::Tensor bucket = torch::where(is_exact, distance, log_class) + key_after_query * per_side;
    return relative_attention_bias->forward(bucket);
}

torch::Tensor WavLMAttentionImpl::compute_bias(int32_t frames) {
    if (!has_relative_bias) {
        return {};
    }
    const auto index_options =
        torch::TensorOptions().dtype(torch::kLong).device(relative_attention_bias->weight.device());
    const torch::Tensor query_frame = torch::arange(frames, index_options).unsqueeze(1);
    const torch::Tensor key_frame = torch::arange(frames, index_options).unsqueeze(0);
    return bias_of_relative(key_frame - query_frame).permute({2, 0, 1}).unsqueeze(0);
}

torch::Tensor WavLMAttentionImpl::compute_bias_by_offset(int32_t frames) {
    if (!has_relative_bias) {
        return {};
    }
    const auto index_options =
        torch::TensorOptions().dtype(torch::kLong).device(relative_attention_bias->weight.device());
    const torch::Tensor relative = torch::arange(1 - static_cast<int64_t>(frames), frames, index_options);
    return bias_of_relative(relative).t().contiguous();
}

torch::Tensor WavLMAttentionImpl::project(const torch::Tensor& x) {
    if (packed_projections_.packed()) {
        return packed_projections_(x);
    }
    if (!projections_fused()) {
        return torch::cat({q_proj->forward(x), k_proj->forward(x), v_proj->forward(x)}, -1);
    }
    const torch::Tensor weight = q_proj->weight.as_strided({3 * embed_dim, embed_dim}, {embed_dim, 1});
    const torch::Tensor bias = q_proj->bias.as_strided({3 * embed_dim}, {1});
    return kernels::time_major_linear(x, weight, bias);
}

torch::Tensor WavLMAttentionImpl::bias_gate(const torch::Tensor& x) {
    const int64_t batch = x.size(0);
    const int64_t frames = x.size(1);
    // A frame's heads are adjacent rows of D values: one product over all
    // rows, with no copy of a per-head view.
    torch::Tensor g = grep_linear->forward(x.reshape({batch, frames, num_heads, head_dim}));
    g = g.view({batch, frames, num_heads, 2, kGateOutputs / 2}).sum(-1);
    g = torch::sigmoid(g);
    const std::vector<torch::Tensor> halves = g.chunk(2, -1);
    const torch::Tensor& gate_a = halves[0];
    const torch::Tensor& gate_b = halves[1];
    const torch::Tensor per_head = grep_a.view({1, 1, -1, 1});
    return (gate_a * (gate_b * per_head - 1.0) + 2.0).transpose(1, 2);
}

torch::Tensor WavLMAttentionImpl::forward(torch::Tensor x, torch::Tensor bias) {
    return forward(x, PositionBias::whole(std::move(bias)));
}

torch::Tensor WavLMAttentionImpl::forward(const torch::Tensor& x, const PositionBias& bias,
                                          const kernels::AttentionTiles& tiles) {
    const int64_t batch = x.size(0);
    const int64_t frames = x.size(1);
    // Query, key and value in the projection's precision (bfloat16 or float);
    // the kernel's scores, bias and softmax are float.
    const torch::Tensor qkv = project(x.to(q_proj->weight.scalar_type()));
    const torch::Tensor gate = bias.defined() ? bias_gate(x) : torch::Tensor();

    // Heads come out in [T, H, D], the layout out_proj reads.
    torch::Tensor o;
    for (int64_t b = 0; b < batch; ++b) {
        // [H, T, D] views of the one product: no copy per head.
        const auto heads = [&](int64_t part) {
            return qkv[b].narrow(1, part * embed_dim, embed_dim).view({frames, num_heads, head_dim}).transpose(0, 1);
        };
        kernels::GatedBias gated;
        if (gate.defined()) {
            gated.gate = gate[b].squeeze(-1);
            gated.values = bias.values();
            gated.constant_beyond = bias.constant_beyond();
        }
        const torch::Tensor attended = kernels::fused_attention(heads(0), heads(1), heads(2), gated, tiles);
        if (batch == 1) {
            o = attended.view({1, frames, embed_dim});
        } else {
            if (!o.defined()) {
                o = torch::empty({batch, frames, embed_dim}, attended.options());
            }
            o[b].copy_(attended.view({frames, embed_dim}));
        }
    }
    if (packed_out_.packed()) {
        return packed_out_(o).to(x.scalar_type());
    }
    return kernels::time_major_linear(o, out_proj->weight, out_proj->bias);
}

} // namespace timbre::wavlm
