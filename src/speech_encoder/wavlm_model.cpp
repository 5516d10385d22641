/*
 * Builds the speech encoder and runs it from samples to hidden states. The constructor registers
 * the modules and parameters under the names by which the weights are later looked up. Both
 * forward overloads go through hidden_states: waveform features are normalised where configured,
 * projected and added to their positional convolution, then pass through the transformer layers in
 * order, each state going to a callback. The positional convolution can be computed in pieces to
 * bound its working memory.
 */
#include "speech_encoder/wavlm_model.h"

#include <algorithm>
#include <array>

#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/gelu.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/linear_layer.h"

namespace timbre::wavlm {
namespace {

constexpr double kWeightNormEpsilon = 1e-7;

// Only the four transformer sizes are replaced; everything else, the convolutions included, keeps
// the preset's values.
EncoderConfig config_of(const WavLMShape& shape) {
    EncoderConfig config = EncoderConfig::wavlm_large();
    config.hidden_size = shape.embed_dim;
    config.intermediate_size = shape.ffn_dim;
    config.heads = shape.heads;
    config.layers = shape.layers;
    return config;
}

} // namespace

WavLMModelImpl::WavLMModelImpl(const WavLMShape& shape) : WavLMModelImpl(config_of(shape)) {}

WavLMModelImpl::WavLMModelImpl(const EncoderConfig& config) : embed_dim(config.hidden_size), config_(config) {
    const int64_t embed = config.hidden_size;
    const int64_t channels = config.conv_dim.back();
    feature_extractor = register_module("feature_extractor", FeatureExtractor(config));
    // Otherwise the holder stays empty, which hidden_states tests before using it.
    if (config.projection_norm) {
        layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({channels})
                                                                            .eps(config.layer_norm_eps)));
    }
    post_extract_proj = register_module("post_extract_proj", linear_layer(channels, embed, config.initial_values));
    const int64_t kernel = config.pos_conv_kernel;
    pos_conv_weight_g = register_parameter("pos_conv_weight_g", torch::ones({1, 1, kernel}));
    // Without initial values this memory is left unset, so the parameter must be filled before the
    // first forward.
    pos_conv_weight_v =
        register_parameter("pos_conv_weight_v", config.initial_values ? torch::randn({embed, embed / config.pos_conv_groups, kernel}) : torch::empty({embed, embed / config.pos_conv_groups, kernel}));
    pos_conv_bias = register_parameter("pos_conv_bias", torch::zeros({embed}));
    encoder_layer_norm = register_module(
        "encoder_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({embed}).eps(config.layer_norm_eps)));
    encoder_layers = register_module("encoder_layers", torch::nn::ModuleList());
    for (int64_t i = 0; i < config.layers; ++i) {
        // In WavLM the one table is shared by all layers.
        encoder_layers->push_back(std::make_shared<WavLMEncoderLayerImpl>(config, /*first=*/i == 0));
    }
}

WavLMModelImpl::~WavLMModelImpl() = default;

torch::Tensor WavLMModelImpl::positional_kernel() const {
    // Weight normalisation with one norm per kernel position.
    const std::array<int64_t, 2> all_but_position{0, 1};
    // Reducing dimensions 0 and 1 leaves [1, 1, kernel], which broadcasts against both weights.
    // The epsilon keeps a position whose weights are all zero from dividing by zero.
    const torch::Tensor norm =
        torch::norm(pos_conv_weight_v, c10::optional<c10::Scalar>(2), all_but_position, /*keepdim=*/true) +
        kWeightNormEpsilon;
    return pos_conv_weight_g * pos_conv_weight_v / norm;
}

torch::Tensor WavLMModelImpl::positional_embedding(const torch::Tensor& f, int64_t chunk_frames) const {
    // Once the fixed kernel is set it wins, and later changes to weight_g or weight_v no longer
    // reach the output.
    const torch::Tensor kernel = fixed_pos_conv_kernel_.defined() ? fixed_pos_conv_kernel_ : positional_kernel();

    // Time-major throughout: f [B, T, E] is convolved as it lies, and an
    // even kernel's one extra output frame is dropped.
    const int64_t kernel_size = config_.pos_conv_kernel;
    const int64_t padding = kernel_size / 2;
    const int64_t groups = config_.pos_conv_groups;
    const int64_t frames = f.size(1);
    // A size of 0 or less would keep the loop below from advancing, so it counts as one frame.
    const int64_t piece = std::max<int64_t>(1, chunk_frames);
    if (frames <= piece) {
        torch::Tensor c = kernels::time_major_convolution(f, kernel, pos_conv_bias, 1, padding, groups);
        // With a kernel of 128 and 100 frames, padding 64 on both sides gives 100 + 128 - 127 =
        // 101 output frames, of which the last goes. An odd kernel gives exactly 100.
        c = c.narrow(1, 0, frames);
        return kernels::exact_gelu_(c);
    }
    // Zero-padded once; each piece of output frames then reads its own window.
    const torch::Tensor padded = torch::constant_pad_nd(f, {0, 0, padding, padding});
    torch::Tensor c = torch::empty_like(f);
    for (int64_t first = 0; first < frames; first += piece) {
        const int64_t count = std::min(piece, frames - first);
        // Output frame t reads padded frames t to t + kernel_size - 1. With a kernel of 128, 100
        // frames and pieces of 40, `padded` has 228 frames and the windows start at 0, 40 and 80;
        // the last takes 20 + 127 = 147 and ends at 227, leaving out the frame that only the even
        // kernel's extra output would read.
        const torch::Tensor window = padded.narrow(1, first, count + kernel_size - 1);
        torch::Tensor part = kernels::time_major_convolution(window, kernel, pos_conv_bias, 1, 0, groups);
        c.narrow(1, first, count).copy_(kernels::exact_gelu_(part));
    }
    return c;
}

torch::Tensor WavLMModelImpl::forward(torch::Tensor x) { return forward(std::move(x), BlockSizes{}); }

torch::Tensor WavLMModelImpl::forward(torch::Tensor x, const BlockSizes& sizes) {
    torch::Tensor features;
    hidden_states(std::move(x), layer_count(), sizes, [&](int64_t layer, const torch::Tensor& state) {
        // Earlier states are passed over, so each can be freed once the next layer has used it.
        if (layer == layer_count()) {
            features = state;
        }
    });
    return features;
}

void WavLMModelImpl::hidden_states(torch::Tensor x, int64_t last, const BlockSizes& sizes,
                                   const std::function<void(int64_t, const torch::Tensor&)>& keep) {
    // Tensors made under this guard remain inference tensors after it ends; a caller that wants to
    // use a state in autograd has to clone it outside first.
    c10::InferenceMode inference;
    RECORD_USER_SCOPE("timbre:wavlm");

    torch::Tensor f;
    {
        RECORD_USER_SCOPE("timbre:waveform encoder");
        // From channels first to [B, T, C], the layout of everything below.
        f = feature_extractor->forward(x, sizes.encoder_frames).transpose(1, 2);
    }
    f = kernels::time_major_linear(layer_norm ? layer_norm->forward(f) : f, post_extract_proj->weight,
                                   post_extract_proj->bias);
    // The sum is written into the tensor that positional_embedding has just made, so `f` stays
    // intact. Dropping the even kernel's extra frame can leave gaps between the batch's rows,
    // which contiguous() closes.
    torch::Tensor h = positional_embedding(f, sizes.positional_frames).add_(f).contiguous();
    const bool pre_norm = config_.stable_layer_norm;
    if (!pre_norm) {
        h = encoder_layer_norm->forward(h);
    }
    keep(0, h);
    // Leaves before layer 0 is touched, so its position bias is not computed for nothing.
    if (last == 0) {
        return;
    }

    // In WavLM one bias for all layers, from the table of layer 0, by
    // key-minus-query offset: the attention reads each query row's bias from
    // it. The others have none.
    const auto frames = static_cast<int32_t>(h.size(1));
    auto& first_attention = *encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn;
    const PositionBias bias =
        first_attention.has_relative_bias
            ? PositionBias::by_offset(first_attention.compute_bias_by_offset(frames),
                                      first_attention.one_bucket_beyond())
                  .to(h.device())
            : PositionBias();
    // A layer only reads its input, so a state kept stays as it was.
    for (int64_t layer = 1; layer <= last; ++layer) {
        // State n comes from module n - 1, as state 0 is the input. `last` must not exceed
        // layer_count(): at() would throw, but only after the earlier states have been handed out.
        h = encoder_layers->at<WavLMEncoderLayerImpl>(static_cast<size_t>(layer - 1)).forward(h, bias, sizes);
        // The test is against layer_count(), not `last`: with 24 pre-norm layers and `last` 12 the
        // final norm never runs, and state 12 is handed out as the plain residual sum.
        keep(layer, pre_norm && layer == layer_count() ? encoder_layer_norm->forward(h) : h);
    }
}

} // namespace timbre::wavlm
