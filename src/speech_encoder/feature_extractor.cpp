#include "speech_encoder/feature_extractor.h"

#include <algorithm>
#include <array>

#include "kernels/gelu.h"
#include "kernels/rounded_norm.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/block_sizes.h"

namespace timbre::wavlm {
namespace {

struct ConvShape {
    int64_t channels;
    int64_t kernel;
    int64_t stride;
};

// Total stride 320 samples, receptive field 400 samples.
constexpr std::array<ConvShape, 7> kConvShapes{{
    {512, 10, 5},
    {512, 3, 2},
    {512, 3, 2},
    {512, 3, 2},
    {512, 3, 2},
    {512, 2, 2},
    {512, 2, 2},
}};

} // namespace

ConvFeatureLayerImpl::ConvFeatureLayerImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                                           int64_t stride) {
    conv = register_module(
        "0",
        torch::nn::Conv1d(torch::nn::Conv1dOptions(in_channels, out_channels, kernel_size).stride(stride).bias(false)));
    norm = register_module("2", torch::nn::LayerNorm(torch::nn::LayerNormOptions({out_channels})));
}

ConvFeatureLayerImpl::~ConvFeatureLayerImpl() = default;

FeatureExtractorImpl::FeatureExtractorImpl() {
    conv_layers = register_module("conv_layers", torch::nn::ModuleList());
    int64_t in_channels = 1; // the waveform
    for (const ConvShape& shape : kConvShapes) {
        conv_layers->push_back(
            std::make_shared<ConvFeatureLayerImpl>(in_channels, shape.channels, shape.kernel, shape.stride));
        in_channels = shape.channels;
    }
}

FeatureExtractorImpl::~FeatureExtractorImpl() = default;

torch::Tensor FeatureExtractorImpl::forward(torch::Tensor x) {
    return forward(std::move(x), BlockSizes{}.encoder_frames);
}

torch::Tensor FeatureExtractorImpl::forward(torch::Tensor x, int64_t chunk_frames) {
    if (x.dim() == 3) {
        TORCH_CHECK(x.size(1) == 1, "waveform encoder: expected one channel, got ", x.size(1));
        x = x.squeeze(1);
    }
    TORCH_CHECK(x.dim() == 2, "waveform encoder: expected [B, N] or [B, 1, N] samples, got ", x.dim(), " dimensions");
    const int64_t samples = x.size(1);
    TORCH_CHECK(samples >= kReceptiveField, "waveform encoder: ", samples, " samples are fewer than one frame's ",
                kReceptiveField);
    const int64_t frames = (samples - kReceptiveField) / kTotalStride + 1;
    const int64_t piece = std::max<int64_t>(1, chunk_frames);
    if (frames <= piece) {
        return encode(x).transpose(1, 2);
    }
    torch::Tensor out;
    for (int64_t first = 0; first < frames; first += piece) {
        const int64_t count = std::min(piece, frames - first);
        const int64_t span = (count - 1) * kTotalStride + kReceptiveField;
        const torch::Tensor part = encode(x.narrow(1, first * kTotalStride, span));
        if (!out.defined()) {
            out = torch::empty({part.size(0), frames, part.size(2)}, part.options());
        }
        out.narrow(1, first, count).copy_(part);
    }
    return out.transpose(1, 2);
}

torch::Tensor FeatureExtractorImpl::encode(const torch::Tensor& samples) {
    // Time-major throughout: each step's channels are adjacent, which is the
    // layout both oneDNN's convolution and the channel layer norm want.
    torch::Tensor x = samples.unsqueeze(2).contiguous();
    const bool bfloat16 = bfloat16_products();
    for (const auto& module : *conv_layers) {
        auto& layer = *module->as<ConvFeatureLayerImpl>();
        x = kernels::time_major_convolution(x, layer.conv->weight, {}, layer.conv->options.stride()->front(), 0, 1);
        if (bfloat16) {
            // The norm and the GELU in float from the product's result, and
            // their own result rounded once, as the next product reads it.
            x = kernels::norm_as_bfloat16(x, *layer.norm, /*gelu=*/true);
        } else {
            x = layer.norm->forward(x);
            kernels::exact_gelu_(x);
        }
    }
    return x.to(samples.scalar_type());
}

bool FeatureExtractorImpl::bfloat16_products() const {
    // The first layer stays float (it reads the samples); the others share one type.
    return conv_layers->at<ConvFeatureLayerImpl>(conv_layers->size() - 1).conv->weight.scalar_type() ==
           torch::kBFloat16;
}

} // namespace timbre::wavlm
