/*
 * Turns a batch of waveforms into frames of channels by running a stack of unpadded strided
 * convolutions. The public forward checks the shape, works out the frame count and either encodes
 * the signal whole or cuts it into overlapping stretches whose frames are joined. The private
 * encode does the work on one stretch in time-major layout, and the result is transposed to
 * channels-first at the end. The stride and receptive field taken from the config at construction
 * drive all the cutting, so they must agree with the layers.
 */
#include "speech_encoder/feature_extractor.h"

#include <algorithm>
#include <array>

#include "kernels/gelu.h"
#include "kernels/rounded_norm.h"
#include "kernels/time_major_convolution.h"
#include "speech_encoder/block_sizes.h"

namespace timbre::wavlm {
namespace {

// x [B, T, C]: each channel normalised over time, as a norm of one group per channel does.
torch::Tensor norm_over_time(const torch::Tensor& x, const torch::nn::GroupNormImpl& norm) {
    // Mean and variance run over dimension 1, time, for each batch entry and channel. The variance
    // divides by the number of steps T, not T - 1, as a group norm does, so a single step gives 0
    // and not NaN; the output is then just the bias.
    const torch::Tensor mean = x.mean(1, /*keepdim=*/true);
    const torch::Tensor variance = (x - mean).square().mean(1, /*keepdim=*/true);
    return (x - mean) * torch::rsqrt(variance + norm.options.eps()) * norm.weight + norm.bias;
}

} // namespace

ConvFeatureLayerImpl::ConvFeatureLayerImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                                           int64_t stride, bool bias, WaveformNorm norm_kind) {
    conv = register_module(
        "0",
        torch::nn::Conv1d(torch::nn::Conv1dOptions(in_channels, out_channels, kernel_size).stride(stride).bias(bias)));
    // With WaveformNorm::none both norm members stay empty, and encode tests them to choose its
    // path.
    if (norm_kind == WaveformNorm::layer) {
        norm = register_module("2", torch::nn::LayerNorm(torch::nn::LayerNormOptions({out_channels})));
    } else if (norm_kind == WaveformNorm::group) {
        group_norm = register_module("2", torch::nn::GroupNorm(torch::nn::GroupNormOptions(out_channels, out_channels)));
    }
}

ConvFeatureLayerImpl::~ConvFeatureLayerImpl() = default;

FeatureExtractorImpl::FeatureExtractorImpl(const EncoderConfig& config)
    : total_stride(config.total_stride()), receptive_field(config.receptive_field()) {
    conv_layers = register_module("conv_layers", torch::nn::ModuleList());
    int64_t in_channels = 1; // the waveform
    for (std::size_t i = 0; i < config.conv_dim.size(); ++i) {
        // A norm over time goes on the first layer only and leaves the others without one;
        // otherwise each layer gets a channel norm.
        const WaveformNorm norm = config.group_norm_first ? (i == 0 ? WaveformNorm::group : WaveformNorm::none)
                                                          : WaveformNorm::layer;
        conv_layers->push_back(std::make_shared<ConvFeatureLayerImpl>(
            in_channels, config.conv_dim[i], config.conv_kernel[i], config.conv_stride[i], config.conv_bias, norm));
        in_channels = config.conv_dim[i];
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
    // The frame count below depends on this check. Division truncates towards zero, so 300 samples
    // against a field of 400 would give (300 - 400) / 320 + 1 = 1 frame instead of none.
    TORCH_CHECK(samples >= receptive_field, "waveform encoder: ", samples, " samples are fewer than one frame's ",
                receptive_field);
    // For WavLM Large, 16000 samples give 15600 / 320 = 48, plus 1, so 49 frames. These read 48 *
    // 320 + 400 = 15760 samples, and the last 240 go unused.
    const int64_t frames = (samples - receptive_field) / total_stride + 1;
    const int64_t piece = std::max<int64_t>(1, chunk_frames);
    const bool over_time = conv_layers->size() > 0 && conv_layers->at<ConvFeatureLayerImpl>(0).group_norm;
    if (frames <= piece || over_time) {
        return encode(x).transpose(1, 2);
    }
    torch::Tensor out;
    for (int64_t first = 0; first < frames; first += piece) {
        const int64_t count = std::min(piece, frames - first);
        // The samples that exactly count frames need. A piece of 500 frames reads 499 * 320 + 400
        // = 160080 samples, and the next starts at 160000, so the two overlap by 80.
        const int64_t span = (count - 1) * total_stride + receptive_field;
        const torch::Tensor part = encode(x.narrow(1, first * total_stride, span));
        if (!out.defined()) {
            // Allocated after the first piece, which supplies the batch size, the channel count
            // and the type. The full length is reserved at once, so later pieces are only copied
            // into place.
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
        // The stride comes from the layer's own options; the padding is 0, on which the frame
        // arithmetic in forward relies.
        x = kernels::time_major_convolution(x, layer.conv->weight, layer.conv->bias, layer.conv->options.stride()->front(), 0, 1);
        if (layer.group_norm) {
            x = norm_over_time(x, *layer.group_norm);
            kernels::exact_gelu_(x);
        } else if (!layer.norm) {
            kernels::exact_gelu_(x);
        } else if (bfloat16) {
            // The norm and the GELU in float from the product's result, and
            // their own result rounded once, as the next product reads it.
            x = kernels::norm_as_bfloat16(x, *layer.norm, /*gelu=*/true);
        } else {
            x = layer.norm->forward(x);
            kernels::exact_gelu_(x);
        }
    }
    // Brings a bfloat16 result back to the type of the samples, so callers see the same type
    // whichever products are in use. Without a difference in type this returns x as it is.
    return x.to(samples.scalar_type());
}

// Asks the last layer, which stands for all after the first. The index needs at least one layer; a
// parsed config has one, since check_shape refuses empty lists.
bool FeatureExtractorImpl::bfloat16_products() const {
    // The first layer stays float (it reads the samples); the others share one type.
    return conv_layers->at<ConvFeatureLayerImpl>(conv_layers->size() - 1).conv->weight.scalar_type() ==
           torch::kBFloat16;
}

} // namespace timbre::wavlm
