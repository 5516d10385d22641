#include "speech_encoder/wavlm_model.h"

#include <algorithm>
#include <array>

#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/gelu.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/encoder_layer.h"

namespace timbre::wavlm {
namespace {

constexpr int64_t kEncoderChannels = 512;
constexpr int64_t kPosConvKernel = 128;
constexpr int64_t kPosConvGroups = 16;
constexpr int64_t kPosConvPadding = 64;
constexpr double kWeightNormEpsilon = 1e-7;

} // namespace

WavLMModelImpl::WavLMModelImpl(const WavLMShape& shape) : embed_dim(shape.embed_dim) {
    const int64_t embed = shape.embed_dim;
    feature_extractor = register_module("feature_extractor", FeatureExtractor());
    layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({kEncoderChannels})));
    post_extract_proj = register_module("post_extract_proj", torch::nn::Linear(kEncoderChannels, embed));
    pos_conv_weight_g = register_parameter("pos_conv_weight_g", torch::ones({1, 1, kPosConvKernel}));
    pos_conv_weight_v =
        register_parameter("pos_conv_weight_v", torch::randn({embed, embed / kPosConvGroups, kPosConvKernel}));
    pos_conv_bias = register_parameter("pos_conv_bias", torch::zeros({embed}));
    encoder_layer_norm =
        register_module("encoder_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({embed})));
    encoder_layers = register_module("encoder_layers", torch::nn::ModuleList());
    for (int64_t i = 0; i < shape.layers; ++i) {
        const bool owns_bias_table = i == 0; // the one table is shared by all layers
        encoder_layers->push_back(
            std::make_shared<WavLMEncoderLayerImpl>(embed, shape.ffn_dim, shape.heads, owns_bias_table));
    }
}

WavLMModelImpl::~WavLMModelImpl() = default;

torch::Tensor WavLMModelImpl::positional_kernel() const {
    // Weight normalisation with one norm per kernel position.
    const std::array<int64_t, 2> all_but_position{0, 1};
    const torch::Tensor norm =
        torch::norm(pos_conv_weight_v, c10::optional<c10::Scalar>(2), all_but_position, /*keepdim=*/true) +
        kWeightNormEpsilon;
    return pos_conv_weight_g * pos_conv_weight_v / norm;
}

torch::Tensor WavLMModelImpl::positional_embedding(const torch::Tensor& f, int64_t chunk_frames) const {
    const torch::Tensor kernel = fixed_pos_conv_kernel_.defined() ? fixed_pos_conv_kernel_ : positional_kernel();

    // Time-major throughout: f [B, T, E] is convolved as it lies, and the
    // even kernel's one extra output frame is dropped.
    const int64_t frames = f.size(1);
    const int64_t piece = std::max<int64_t>(1, chunk_frames);
    if (frames <= piece) {
        torch::Tensor c = kernels::time_major_convolution(f, kernel, pos_conv_bias, 1, kPosConvPadding, kPosConvGroups);
        c = c.narrow(1, 0, frames);
        return kernels::exact_gelu_(c);
    }
    // Zero-padded once; each piece of output frames then reads its own window.
    const torch::Tensor padded = torch::constant_pad_nd(f, {0, 0, kPosConvPadding, kPosConvPadding});
    torch::Tensor c = torch::empty_like(f);
    for (int64_t first = 0; first < frames; first += piece) {
        const int64_t count = std::min(piece, frames - first);
        const torch::Tensor window = padded.narrow(1, first, count + kPosConvKernel - 1);
        torch::Tensor part = kernels::time_major_convolution(window, kernel, pos_conv_bias, 1, 0, kPosConvGroups);
        c.narrow(1, first, count).copy_(kernels::exact_gelu_(part));
    }
    return c;
}

torch::Tensor WavLMModelImpl::forward(torch::Tensor x) { return forward(std::move(x), BlockSizes{}); }

torch::Tensor WavLMModelImpl::forward(torch::Tensor x, const BlockSizes& sizes) {
    torch::Tensor features;
    hidden_states(std::move(x), layer_count(), sizes, [&](int64_t layer, const torch::Tensor& state) {
        if (layer == layer_count()) {
            features = state;
        }
    });
    return features;
}

void WavLMModelImpl::hidden_states(torch::Tensor x, int64_t last, const BlockSizes& sizes,
                                   const std::function<void(int64_t, const torch::Tensor&)>& keep) {
    c10::InferenceMode inference;
    RECORD_USER_SCOPE("timbre:wavlm");

    torch::Tensor f;
    {
        RECORD_USER_SCOPE("timbre:waveform encoder");
        f = feature_extractor->forward(x, sizes.encoder_frames).transpose(1, 2);
    }
    f = kernels::time_major_linear(layer_norm->forward(f), post_extract_proj->weight, post_extract_proj->bias);
    torch::Tensor h = positional_embedding(f, sizes.positional_frames).add_(f).contiguous();
    keep(0, h);
    if (last == 0) {
        return;
    }

    // One bias for all layers, from the table of layer 0, by key-minus-query
    // offset: the attention reads each query row's bias from it.
    const auto frames = static_cast<int32_t>(h.size(1));
    auto& first_attention = *encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn;
    const PositionBias bias =
        PositionBias::by_offset(first_attention.compute_bias_by_offset(frames), WavLMAttentionImpl::kOneBucketBeyond)
            .to(h.device());
    // A layer only reads its input, so a state kept stays as it was.
    for (int64_t layer = 1; layer <= last; ++layer) {
        h = encoder_layers->at<WavLMEncoderLayerImpl>(static_cast<size_t>(layer - 1)).forward(h, bias, sizes);
        keep(layer, layer == layer_count() ? encoder_layer_norm->forward(h) : h);
    }
}

} // namespace timbre::wavlm
