// A speech encoder of the WavLM, HuBERT and wav2vec 2.0 family, shaped by
// its EncoderConfig: the waveform encoder, a weight-normalised positional
// convolution and the transformer layers (in WavLM sharing one relative
// position bias). WavLM Large turns 16 kHz samples into one 1024-value
// vector per 320 samples.
#pragma once

#include <cstdint>
#include <functional>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include "speech_encoder/block_sizes.h"
#include "speech_encoder/encoder_config.h"
#include "speech_encoder/feature_extractor.h"

namespace timbre::wavlm {

// The sizes of the transformer; the defaults are WavLM Large's. Smaller ones
// serve the tests of the layer loop.
struct WavLMShape {
    int64_t embed_dim = 1024;
    int64_t ffn_dim = 4096;
    int64_t heads = 16;
    int64_t layers = 24;
};

class WavLMModelImpl : public torch::nn::Module {
public:
    explicit WavLMModelImpl(const WavLMShape& shape = WavLMShape{});
    explicit WavLMModelImpl(const EncoderConfig& config);
    ~WavLMModelImpl() override;

    // [B, N] or [B, 1, N] samples -> [B, T, E], T = (N - field) / stride + 1
    // (WavLM Large: E = 1024, field 400, stride 320).
    // Runs in inference mode, recording no gradients; the caller's modes are
    // restored on return, also when it throws.
    torch::Tensor forward(torch::Tensor x);
    // The same, computed in pieces of `sizes`.
    torch::Tensor forward(torch::Tensor x, const BlockSizes& sizes);

    // The transformer's hidden states, each [B, T, E]: state 0 is its input
    // (the projected waveform features plus the positional convolution, in a
    // post-norm network through the encoder's layer norm), state n in
    // 1..layers the output of layer n. With pre-norm layers states
    // 1..layers-1 are the residual sums as they are and the last goes through
    // the final layer norm, so that it is what forward returns. `keep`
    // receives states 0..last in order; the layers after `last` do not run.
    void hidden_states(torch::Tensor x, int64_t last, const BlockSizes& sizes,
                       const std::function<void(int64_t, const torch::Tensor&)>& keep);
    int64_t layer_count() const { return static_cast<int64_t>(encoder_layers->size()); }

    // bfloat16 products from now on (bfloat16_weights.cpp): the weights of
    // the convolutions and linear layers are converted once, in place, the
    // positional kernel rebuilt from its weight norm first. The waveform's
    // own convolution, norms, biases, the position bias and its gate stay
    // float, and so do the activations.
    void use_bfloat16_products();
    // float32 products of the transformer's linear layers from weights packed
    // once on the CPU (packed_weights.cpp): a call on a few frames (a streamed
    // window) otherwise spends most of its time reordering every weight.
    // Weights mapped from a file leave the resident memory once packed.
    void use_packed_products();

    const EncoderConfig& config() const { return config_; }

    int64_t embed_dim = 1024;

    FeatureExtractor feature_extractor{nullptr};
    torch::nn::LayerNorm layer_norm{nullptr}; // absent in a HuBERT without feat_proj_layer_norm
    torch::nn::Linear post_extract_proj{nullptr};
    torch::Tensor pos_conv_weight_g;
    torch::Tensor pos_conv_weight_v;
    torch::Tensor pos_conv_bias;
    torch::nn::LayerNorm encoder_layer_norm{nullptr};
    torch::nn::ModuleList encoder_layers{nullptr};

private:
    EncoderConfig config_;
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
