// One transformer layer: self-attention (with WavLM's gated bias) and a GELU
// feed-forward block, each with its residual sum and its own layer norm,
// before the block (pre-norm, "stable layer norm") or after the sum.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>

#include "base/file_pages.h"
#include "kernels/packed_linear.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/block_sizes.h"
#include "speech_encoder/encoder_config.h"
#include "speech_encoder/position_bias.h"

namespace timbre::wavlm {

class WavLMEncoderLayerImpl : public torch::nn::Module {
public:
    WavLMEncoderLayerImpl(int64_t embed_dim, int64_t ffn_dim, int64_t num_heads, bool has_relative_bias);
    // A layer of `config`'s transformer; the first holds the bias table.
    WavLMEncoderLayerImpl(const EncoderConfig& config, bool first);
    ~WavLMEncoderLayerImpl() override;

    // x [B, T, E]; bias [1, H, T, T] or undefined. Returns [B, T, E].
    torch::Tensor forward(torch::Tensor x, torch::Tensor bias);
    // The same with the bias in either form and the attention and the
    // feed-forward block taken in pieces of `sizes`.
    torch::Tensor forward(const torch::Tensor& x, const PositionBias& bias, const BlockSizes& sizes = {});

    // bfloat16 products from now on (bfloat16_weights.cpp): the attention's
    // and fc1's and fc2's weights converted once, in place, and packed where
    // the framework can.
    void use_bfloat16_products();
    // float32 products of weights packed once (packed_weights.cpp): the
    // attention's, fc1's and fc2's, where the framework can pack them; the
    // pages of those used in place from a mapped file are dropped.
    void use_packed_products(const FilePages& mapped = FilePages());

    WavLMAttention self_attn{nullptr};
    torch::nn::LayerNorm self_attn_layer_norm{nullptr};
    torch::nn::LayerNorm final_layer_norm{nullptr};
    torch::nn::Linear fc1{nullptr};
    torch::nn::Linear fc2{nullptr};
    bool pre_norm = true;

private:
    // Packed copies of fc1 (ending in the GELU) and fc2, in their weights'
    // type; empty until packed and where packing is not offered.
    kernels::PackedLinear packed_fc1_;
    kernels::PackedLinear packed_fc2_;
};

} // namespace timbre::wavlm
