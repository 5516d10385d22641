/*
 * Runs one pre-norm transformer layer: attention, then a two-step feed-forward, each reading a
 * normalised copy of its input and adding its result to the unnormalised one. The bias is computed
 * by the caller and handed straight to the attention.
 */
#include "wavlm/encoder_layer.h"

#include "wavlm/gelu.h"

namespace timbre::wavlm {

WavLMEncoderLayerImpl::WavLMEncoderLayerImpl(int64_t embed_dim, int64_t ffn_dim, int64_t num_heads,
                                             bool has_relative_bias) {
    self_attn = register_module("self_attn", WavLMAttention(embed_dim, num_heads, has_relative_bias));
    self_attn_layer_norm =
        register_module("self_attn_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({embed_dim})));
    final_layer_norm =
        register_module("final_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({embed_dim})));
    fc1 = register_module("fc1", torch::nn::Linear(embed_dim, ffn_dim));
    fc2 = register_module("fc2", torch::nn::Linear(ffn_dim, embed_dim));
}

WavLMEncoderLayerImpl::~WavLMEncoderLayerImpl() = default;

torch::Tensor WavLMEncoderLayerImpl::forward(torch::Tensor x, torch::Tensor bias) {
    // Assigning to x rebinds the handle only, so residual still refers to the unnormalised input.
    torch::Tensor residual = x;
    x = self_attn->forward(self_attn_layer_norm->forward(x), bias);
    x = residual + x;

    residual = x;
    x = exact_gelu(fc1->forward(final_layer_norm->forward(x)));
    x = fc2->forward(x);
    return residual + x;
}

} // namespace timbre::wavlm
