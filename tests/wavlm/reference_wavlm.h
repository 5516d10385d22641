// The WavLM computations written out step by step from the modules'
// parameters, whole and with plain operators: the reference that the
// blockwise and chunked forward passes are checked against.
#pragma once

#include <cmath>
#include <vector>

#include <torch/torch.h>

#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/feature_extractor.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::wavlm::reference {

inline torch::Tensor linear(const torch::nn::Linear& layer, const torch::Tensor& x) {
    return torch::matmul(x, layer->weight.t()) + layer->bias;
}

inline torch::Tensor exact_gelu(const torch::Tensor& x) { return 0.5 * x * (1.0 + torch::erf(x / std::sqrt(2.0))); }

inline torch::Tensor layer_norm(const torch::nn::LayerNorm& norm, const torch::Tensor& x) {
    const torch::Tensor mean = x.mean(-1, true);
    const torch::Tensor variance = x.var(-1, /*unbiased=*/false, true);
    return (x - mean) / torch::sqrt(variance + 1e-5) * norm->weight + norm->bias;
}

// [B, T, E] -> [B, H, T, D].
inline torch::Tensor heads_of(const torch::Tensor& x, int64_t heads) {
    return x.reshape({x.size(0), x.size(1), heads, x.size(2) / heads}).transpose(1, 2);
}

// The gate as the trained network computes it, from `gate_input` [B, H, T, D].
inline torch::Tensor gate(WavLMAttentionImpl& a, const torch::Tensor& gate_input) {
    const torch::Tensor g = linear(a.grep_linear, gate_input);
    const torch::Tensor gate_a = torch::sigmoid(g.narrow(3, 0, 4).sum(3, true));
    const torch::Tensor gate_b = torch::sigmoid(g.narrow(3, 4, 4).sum(3, true));
    return gate_a * (gate_b * a.grep_a - 1.0) + 2.0;
}

// Scaled dot-product attention with `score_bias` ([B or 1, H, T, T], or
// undefined) added to the scores.
inline torch::Tensor attention(WavLMAttentionImpl& a, const torch::Tensor& x, const torch::Tensor& score_bias) {
    const int64_t heads = a.num_heads;
    const torch::Tensor q = heads_of(linear(a.q_proj, x), heads);
    const torch::Tensor k = heads_of(linear(a.k_proj, x), heads);
    const torch::Tensor v = heads_of(linear(a.v_proj, x), heads);
    torch::Tensor scores = torch::matmul(q, k.transpose(2, 3)) / std::sqrt(static_cast<double>(a.head_dim));
    if (score_bias.defined()) {
        scores = scores + score_bias;
    }
    const torch::Tensor o = torch::matmul(torch::softmax(scores, 3), v);
    return linear(a.out_proj, o.transpose(1, 2).reshape({x.size(0), x.size(1), a.embed_dim}));
}

// The attention with the position bias gated from the layer input.
inline torch::Tensor gated_attention(WavLMAttentionImpl& a, const torch::Tensor& x, const torch::Tensor& bias) {
    if (!bias.defined()) {
        return attention(a, x, {});
    }
    return attention(a, x, gate(a, heads_of(x, a.num_heads)) * bias);
}

inline torch::Tensor encoder_layer(WavLMEncoderLayerImpl& layer, const torch::Tensor& x, const torch::Tensor& bias) {
    const torch::Tensor h = x + gated_attention(*layer.self_attn, layer_norm(layer.self_attn_layer_norm, x), bias);
    return h + linear(layer.fc2, exact_gelu(linear(layer.fc1, layer_norm(layer.final_layer_norm, h))));
}

// [B, N] samples -> [B, 512, T], the whole signal at once.
inline torch::Tensor waveform_encoder(FeatureExtractorImpl& encoder, const torch::Tensor& samples) {
    torch::Tensor x = samples.unsqueeze(1);
    for (const auto& module : *encoder.conv_layers) {
        auto& layer = *module->as<ConvFeatureLayerImpl>();
        x = torch::conv1d(x, layer.conv->weight, {}, layer.conv->options.stride());
        x = exact_gelu(layer_norm(layer.norm, x.transpose(1, 2)).transpose(1, 2));
    }
    return x;
}

// [B, N] samples -> the transformer's states [B, T, E]: its input, then each
// layer's output, the last one through the final layer norm.
inline std::vector<torch::Tensor> hidden_states(WavLMModelImpl& m, const torch::Tensor& samples) {
    torch::Tensor f = waveform_encoder(*m.feature_extractor, samples).transpose(1, 2);
    f = linear(m.post_extract_proj, layer_norm(m.layer_norm, f));
    const torch::Tensor& v = m.pos_conv_weight_v;
    const torch::Tensor kernel = m.pos_conv_weight_g * v / ((v * v).sum(torch::IntArrayRef{0, 1}, true).sqrt() + 1e-7);
    torch::Tensor c = torch::conv1d(f.transpose(1, 2), kernel, m.pos_conv_bias, 1, 64, 1, 16);
    torch::Tensor h = f + exact_gelu(c.narrow(2, 0, f.size(1))).transpose(1, 2);
    const torch::Tensor bias = m.encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn->compute_bias(
        static_cast<int32_t>(h.size(1)));
    std::vector<torch::Tensor> states{h};
    for (size_t i = 0; i < m.encoder_layers->size(); ++i) {
        h = encoder_layer(m.encoder_layers->at<WavLMEncoderLayerImpl>(i), h, bias);
        states.push_back(h);
    }
    states.back() = layer_norm(m.encoder_layer_norm, h);
    return states;
}

// [B, N] samples -> [B, T, 1024].
inline torch::Tensor model(WavLMModelImpl& m, const torch::Tensor& samples) { return hidden_states(m, samples).back(); }

} // namespace timbre::wavlm::reference
