// Multi-head self-attention whose scores receive a relative position bias,
// scaled per head and per query frame by a learned gate.
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/embedding.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

namespace timbre::wavlm {

class WavLMAttentionImpl : public torch::nn::Module {
public:
    WavLMAttentionImpl(int64_t embed_dim, int64_t num_heads, bool has_relative_bias);
    ~WavLMAttentionImpl() override;

    // x [B, T, E]; bias [1, H, T, T] or undefined (no bias). Returns [B, T, E].
    torch::Tensor forward(torch::Tensor x, torch::Tensor bias);

    // Bias of query frame i towards key frame j, [1, H, T, T], on the table's
    // device; undefined when this module has no table.
    torch::Tensor compute_bias(int32_t frames);

    int64_t embed_dim;
    int64_t num_heads;
    int64_t head_dim;
    bool has_relative_bias;

    torch::nn::Linear q_proj{nullptr};
    torch::nn::Linear k_proj{nullptr};
    torch::nn::Linear v_proj{nullptr};
    torch::nn::Linear out_proj{nullptr};
    torch::nn::Embedding relative_attention_bias{nullptr};
    torch::Tensor grep_a;
    torch::nn::Linear grep_linear{nullptr};

private:
    // [B, T, E] -> [B, H, T, D].
    torch::Tensor split_heads(const torch::Tensor& x) const;
    // Per-head, per-frame factor of the bias, [B, H, T, 1], from the layer
    // input split into heads (not from the projected query).
    torch::Tensor bias_gate(const torch::Tensor& input_heads);
};
TORCH_MODULE(WavLMAttention);

} // namespace timbre::wavlm
