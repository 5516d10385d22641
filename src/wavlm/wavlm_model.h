// WavLM Large: the waveform encoder, a weight-normalised positional
// convolution and 24 transformer layers sharing one relative position bias.
// Turns 16 kHz samples into one 1024-value vector per 320 samples.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include "wavlm/block_sizes.h"
#include "wavlm/feature_extractor.h"

namespace timbre::wavlm {

class WavLMModelImpl : public torch::nn::Module {
public:
    WavLMModelImpl();
    ~WavLMModelImpl() override;

    // [B, N] or [B, 1, N] samples -> [B, T, 1024], T = (N - 400) / 320 + 1.
    // Runs in inference mode, recording no gradients; the caller's modes are
    // restored on return, also when it throws.
    torch::Tensor forward(torch::Tensor x);
    // The same, computed in pieces of `sizes`.
    torch::Tensor forward(torch::Tensor x, const BlockSizes& sizes);

    // bfloat16 products from now on (bfloat16_weights.cpp): the weights of
    // the convolutions and linear layers are converted once, in place, the
    // positional kernel rebuilt from its weight norm first. The waveform's
    // own convolution, norms, biases, the position bias and its gate stay
    // float, and so do the activations.
    void use_bfloat16_products();

    int64_t embed_dim = 1024;

    FeatureExtractor feature_extractor{nullptr};
    torch::nn::LayerNorm layer_norm{nullptr};
    torch::nn::Linear post_extract_proj{nullptr};
    torch::Tensor pos_conv_weight_g;
    torch::Tensor pos_conv_weight_v;
    torch::Tensor pos_conv_bias;
    torch::nn::LayerNorm encoder_layer_norm{nullptr};
    torch::nn::ModuleList encoder_layers{nullptr};

private:
    // The positional kernel, rebuilt once for bfloat16 products; undefined:
    // rebuilt from its weight norm on every call.
    torch::Tensor fixed_pos_conv_kernel_;

    // The positional convolution's kernel from its weight norm.
    torch::Tensor positional_kernel() const;
    // Convolutional position embedding of projected frames f [B, T, E],
    // computed in pieces of at most `chunk_frames` output frames.
    torch::Tensor positional_embedding(const torch::Tensor& f, int64_t chunk_frames) const;
};
TORCH_MODULE(WavLMModel);

} // namespace timbre::wavlm
