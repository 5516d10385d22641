#include "wavlm/attention.h"

#include <cmath>

#include <torch/torch.h>

namespace timbre::wavlm {
namespace {

constexpr int64_t kBucketCount = 320;         // table rows: two halves of 160
constexpr int64_t kBucketsPerSide = 160;      // rows for keys at or before the query, then after it
constexpr int64_t kExactDistances = 80;       // one row per distance below this
constexpr int64_t kLastBucketOfSide = 159;
constexpr double kLogDistanceRange = 2.3025851249694824; // ln(800 / 80) in single precision
constexpr int64_t kGateHeads = 16;
constexpr int64_t kGateOutputs = 8;           // two gates of four summed values each

} // namespace

WavLMAttentionImpl::WavLMAttentionImpl(int64_t embed_dim_, int64_t num_heads_, bool has_relative_bias_)
    : embed_dim(embed_dim_),
      num_heads(num_heads_),
      head_dim(embed_dim_ / num_heads_),
      has_relative_bias(has_relative_bias_) {
    q_proj = register_module("q_proj", torch::nn::Linear(embed_dim, embed_dim));
    k_proj = register_module("k_proj", torch::nn::Linear(embed_dim, embed_dim));
    v_proj = register_module("v_proj", torch::nn::Linear(embed_dim, embed_dim));
    out_proj = register_module("out_proj", torch::nn::Linear(embed_dim, embed_dim));
    if (has_relative_bias) {
        relative_attention_bias = register_module("relative_attention_bias", torch::nn::Embedding(kBucketCount, num_heads));
    }
    grep_a = register_parameter("grep_a", torch::zeros({1, kGateHeads, 1, 1}));
    grep_linear = register_module("grep_linear", torch::nn::Linear(head_dim, kGateOutputs));
}

WavLMAttentionImpl::~WavLMAttentionImpl() = default;

torch::Tensor WavLMAttentionImpl::compute_bias(int32_t frames) {
    if (!has_relative_bias) {
        return {};
    }
    const torch::Tensor& table = relative_attention_bias->weight;
    const auto index_options = torch::TensorOptions().dtype(torch::kLong).device(table.device());
    const torch::Tensor query_frame = torch::arange(frames, index_options).unsqueeze(1);
    const torch::Tensor key_frame = torch::arange(frames, index_options).unsqueeze(0);
    const torch::Tensor relative = key_frame - query_frame;

    const torch::Tensor key_after_query = (relative > 0).to(torch::kLong);
    const torch::Tensor distance = relative.abs();
    const torch::Tensor is_exact = distance < kExactDistances;
    // Logarithmic classes for larger distances; 800 frames would reach the next half.
    torch::Tensor log_class = (distance.to(torch::kFloat) / kExactDistances).log() / kLogDistanceRange *
                              (kBucketsPerSide - kExactDistances);
    log_class = kExactDistances + log_class.to(torch::kLong);
    log_class = torch::minimum(log_class, torch::full_like(log_class, kLastBucketOfSide));
    const torch::Tensor bucket = torch::where(is_exact, distance, log_class) + key_after_query * kBucketsPerSide;

    return relative_attention_bias->forward(bucket).permute({2, 0, 1}).unsqueeze(0);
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
    const int64_t batch = x.size(0);
    const int64_t frames = x.size(1);
    const torch::Tensor q = split_heads(q_proj->forward(x));
    const torch::Tensor k = split_heads(k_proj->forward(x));
    const torch::Tensor v = split_heads(v_proj->forward(x));

    const double scale = std::sqrt(static_cast<float>(head_dim));
    torch::Tensor scores = torch::matmul(q, k.transpose(-2, -1)) / scale;
    if (bias.defined()) {
        scores = scores + bias_gate(split_heads(x)) * bias;
    }
    const torch::Tensor weights = torch::softmax(scores, -1);

    torch::Tensor o = torch::matmul(weights, v);
    o = o.transpose(1, 2).contiguous().view({batch, frames, embed_dim});
    return out_proj->forward(o);
}

} // namespace timbre::wavlm
