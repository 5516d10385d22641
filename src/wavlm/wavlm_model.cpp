/*
 * Turns a waveform into one 1024-value vector per frame: convolutional features are normalised,
 * projected from 512 to 1024 channels, given a convolutional positional term and passed through 24
 * transformer layers and a final norm. One position bias is computed per call and shared by the
 * layers. Layouts alternate because convolutions take channels before time, while norms and linear
 * layers work on the last dimension.
 */
#include "wavlm/wavlm_model.h"

#include <array>

#include <torch/torch.h>

#include "wavlm/encoder_layer.h"
#include "wavlm/gelu.h"

namespace timbre::wavlm {
namespace {

constexpr int64_t kEncoderChannels = 512;
constexpr int64_t kEmbedDim = 1024;
constexpr int64_t kFfnDim = 4096;
constexpr int64_t kHeads = 16;
constexpr int64_t kLayers = 24;
constexpr int64_t kPosConvKernel = 128;
constexpr int64_t kPosConvGroups = 16;
// Must equal kEmbedDim / kPosConvGroups, here 1024 / 16 = 64: a grouped kernel sees only its own
// group's input channels.
constexpr int64_t kPosConvGroupChannels = 64;
constexpr int64_t kPosConvPadding = 64;
constexpr double kWeightNormEpsilon = 1e-7;

} // namespace

WavLMModelImpl::WavLMModelImpl() {
    feature_extractor = register_module("feature_extractor", FeatureExtractor());
    layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({kEncoderChannels})));
    post_extract_proj = register_module("post_extract_proj", torch::nn::Linear(kEncoderChannels, kEmbedDim));
    pos_conv_weight_g = register_parameter("pos_conv_weight_g", torch::ones({1, 1, kPosConvKernel}));
    pos_conv_weight_v =
        register_parameter("pos_conv_weight_v", torch::randn({kEmbedDim, kPosConvGroupChannels, kPosConvKernel}));
    pos_conv_bias = register_parameter("pos_conv_bias", torch::zeros({kEmbedDim}));
    encoder_layer_norm =
        register_module("encoder_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({kEmbedDim})));
    encoder_layers = register_module("encoder_layers", torch::nn::ModuleList());
    for (int64_t i = 0; i < kLayers; ++i) {
        const bool owns_bias_table = i == 0; // the one table is shared by all layers
        encoder_layers->push_back(std::make_shared<WavLMEncoderLayerImpl>(kEmbedDim, kFfnDim, kHeads, owns_bias_table));
    }
}

WavLMModelImpl::~WavLMModelImpl() = default;

torch::Tensor WavLMModelImpl::positional_embedding(const torch::Tensor& f) const {
    // Weight normalisation with one norm per kernel position, rebuilt each call.
    const std::array<int64_t, 2> all_but_position{0, 1};
    // Reducing dimensions 0 and 1 with keepdim leaves [1, 1, 128], the shape of the gain, so both
    // broadcast over the kernel. The epsilon avoids dividing by zero where a position's weights
    // are all zero.
    const torch::Tensor norm =
        torch::norm(pos_conv_weight_v, c10::optional<c10::Scalar>(2), all_but_position, /*keepdim=*/true) +
        kWeightNormEpsilon;
    const torch::Tensor kernel = pos_conv_weight_g * pos_conv_weight_v / norm;

    const int64_t frames = f.size(1);
    torch::Tensor c = torch::conv1d(f.transpose(1, 2), kernel, pos_conv_bias, /*stride=*/1, kPosConvPadding,
                                    /*dilation=*/1, kPosConvGroups);
    // Padding 64 on both sides gives T + 128 - 128 + 1 = T + 1 outputs, so 100 frames yield 101;
    // the last is dropped so that the sum with f lines up.
    c = c.narrow(2, 0, frames); // the even kernel yields one frame too many
    return exact_gelu(c).transpose(1, 2);
}

torch::Tensor WavLMModelImpl::forward(torch::Tensor x) {
    torch::NoGradGuard no_grad;

    torch::Tensor f = feature_extractor->forward(x).transpose(1, 2);
    f = post_extract_proj->forward(layer_norm->forward(f));
    torch::Tensor h = f + positional_embedding(f);

    // Layer 0 alone is built with the bias table, so the bias must come from it; it depends on the
    // frame count and is therefore computed anew for each input.
    torch::Tensor bias = encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn->compute_bias(
        static_cast<int32_t>(h.size(1)));
    if (bias.defined()) {
        bias = bias.to(h.device());
    }
    for (const auto& layer : *encoder_layers) {
        h = layer->as<WavLMEncoderLayerImpl>()->forward(h, bias);
    }
    return encoder_layer_norm->forward(h);
}

} // namespace timbre::wavlm
