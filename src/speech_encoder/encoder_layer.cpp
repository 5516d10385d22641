/*
 * Runs one transformer layer: attention over the whole sequence with its residual sum, then a
 * feed-forward block taken over stretches of frames. The config's stable_layer_norm fixes at
 * construction whether each norm comes before its block or after its sum. The attention result
 * becomes the working tensor, and the later steps write into it in place. The feed-forward
 * products use packed weights once both layers are packed, else the plain weights.
 */
#include "speech_encoder/encoder_layer.h"

#include <algorithm>

#include <ATen/record_function.h>

#include "kernels/gelu.h"
#include "kernels/rounded_norm.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/linear_layer.h"

namespace timbre::wavlm {

// The Large config has relative_bias set, so has_relative_bias, passed on as `first`, alone
// decides the third argument of the attention, while the fourth is true either way.
WavLMEncoderLayerImpl::WavLMEncoderLayerImpl(int64_t embed_dim, int64_t ffn_dim, int64_t num_heads,
                                             bool has_relative_bias)
    : WavLMEncoderLayerImpl(
          [&] {
              EncoderConfig config = EncoderConfig::wavlm_large();
              config.hidden_size = embed_dim;
              config.intermediate_size = ffn_dim;
              config.heads = num_heads;
              return config;
          }(),
          has_relative_bias) {}

WavLMEncoderLayerImpl::WavLMEncoderLayerImpl(const EncoderConfig& config, bool first)
    : pre_norm(config.stable_layer_norm) {
    const int64_t embed_dim = config.hidden_size;
    self_attn = register_module("self_attn",
                                WavLMAttention(embed_dim, config.heads, config.relative_bias && first,
                                               config.relative_bias, config.num_buckets, config.max_bucket_distance,
                                               config.initial_values,
                                               config.bfloat16_projections ? torch::kBFloat16 : torch::kFloat));
    const auto norm = [&] { return torch::nn::LayerNorm(torch::nn::LayerNormOptions({embed_dim}).eps(config.layer_norm_eps)); };
    self_attn_layer_norm = register_module("self_attn_layer_norm", norm());
    final_layer_norm = register_module("final_layer_norm", norm());
    fc1 = register_module("fc1", linear_layer(embed_dim, config.intermediate_size, config.initial_values));
    fc2 = register_module("fc2", linear_layer(config.intermediate_size, embed_dim, config.initial_values));
}

WavLMEncoderLayerImpl::~WavLMEncoderLayerImpl() = default;

torch::Tensor WavLMEncoderLayerImpl::forward(torch::Tensor x, torch::Tensor bias) {
    return forward(x, PositionBias::whole(std::move(bias)));
}

torch::Tensor WavLMEncoderLayerImpl::forward(const torch::Tensor& x, const PositionBias& bias,
                                             const BlockSizes& sizes) {
    // h is this layer's own tensor from here on, so the sums land in it.
    torch::Tensor h;
    {
        RECORD_USER_SCOPE("timbre:attention");
        h = self_attn->forward(pre_norm ? self_attn_layer_norm->forward(x) : x, bias, sizes.attention);
        // The residual is the input before any norm. In a post-norm layer the norm therefore has
        // to follow this sum.
        h.add_(x);
        if (!pre_norm) {
            h = self_attn_layer_norm->forward(h);
        }
    }
    RECORD_USER_SCOPE("timbre:feed-forward");

    // The feed-forward block works frame by frame; pieces bound its [T, F] hidden tensor.
    const int64_t frames = h.size(1);
    // At least one frame per piece, since a size of zero would keep the loop from advancing.
    const int64_t piece = std::max<int64_t>(1, sizes.feed_forward_frames);
    for (int64_t first = 0; first < frames; first += piece) {
        // A view into h, so the in-place writes below change the result itself. With pieces of
        // 4096, 10000 frames are taken as 4096, 4096 and 1808.
        torch::Tensor part = h.narrow(1, first, std::min(piece, frames - first));
        if (packed_fc1_.packed() && packed_fc2_.packed()) {
            // The GELU taken on fc1's float sums, before the hidden values go
            // to fc2 in the weights' type; in bfloat16 the norm is rounded
            // once as fc1 reads it.
            const bool bfloat16 = fc1->weight.scalar_type() == torch::kBFloat16;
            const torch::Tensor normed =
                !pre_norm ? part
                : bfloat16 ? kernels::norm_as_bfloat16(part, *final_layer_norm, /*gelu=*/false)
                           : final_layer_norm->forward(part);
            const torch::Tensor hidden = packed_fc1_(normed, kernels::PackedActivation::exact_gelu);
            // In a post-norm layer normed is the view itself, so the sum may be written only after
            // hidden has been computed from it.
            part.add_(packed_fc2_(hidden));
        } else {
            torch::Tensor hidden =
                kernels::time_major_linear(pre_norm ? final_layer_norm->forward(part) : part, fc1->weight, fc1->bias);
            kernels::exact_gelu_(hidden);
            part.add_(kernels::time_major_linear(hidden, fc2->weight, fc2->bias));
        }
        if (!pre_norm) {
            // The norm returns a new tensor, which has to be copied back through the view to reach
            // h. It works on each frame alone, so the cut into pieces does not affect it.
            part.copy_(final_layer_norm->forward(part));
        }
    }
    return h;
}

} // namespace timbre::wavlm
