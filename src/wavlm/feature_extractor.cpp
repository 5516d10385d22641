#include "wavlm/feature_extractor.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <array>

#include "wavlm/block_sizes.h"
#include "wavlm/gelu.h"

namespace timbre::wavlm {
namespace {

// The strides multiply to 5 * 2^6 = 320, and the kernels reach 1 + 9 + 10 + 20 + 40 + 80 + 80 +
// 160 = 400 samples. `kTotalStride` and `kReceptiveField` repeat these results as constants, so a
// change to the table must change them too.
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

WaveformConvolution waveform_convolution(int64_t in_channels, int64_t steps) {
    // Measured in bench/convolutions on both builds: the framework's
    // convolution wins the waveform's own layer (one input channel) at every
    // thread count, and the short 512-channel layers (the last four of a 10 s
    // piece) by 10-35% at one thread; elsewhere the strided products win or
    // tie.
    constexpr int64_t kLongestByFramework = 8000;
    const bool short_and_alone = steps <= kLongestByFramework && at::get_num_threads() == 1;
    return in_channels == 1 || short_and_alone ? WaveformConvolution::framework
                                               : WaveformConvolution::strided_products;
}

torch::Tensor convolve_time_major(const torch::Tensor& x, const torch::Tensor& weight, int64_t stride,
                                  WaveformConvolution method) {
    TORCH_CHECK(x.dim() == 3 && x.size(2) == weight.size(1) && x.is_contiguous(), "waveform encoder: input of shape ",
                x.sizes(), " for a kernel of ", weight.size(1), " input channels");
    const int64_t batch = x.size(0);
    const int64_t steps = x.size(1);
    const int64_t channels = x.size(2);
    const int64_t kernel = weight.size(2);
    TORCH_CHECK(steps >= kernel, "waveform encoder: ", steps, " steps are fewer than the kernel's ", kernel);
    if (method == WaveformConvolution::framework) {
        const int64_t strides[] = {stride};
        return torch::conv1d(x.transpose(1, 2), weight, {}, strides).transpose(1, 2).contiguous();
    }
    const int64_t out_steps = (steps - kernel) / stride + 1;
    // Each run of `stride` kernel taps is a strided view of x whose rows never
    // overlap, so it feeds the product straight from x without an unfolded
    // copy; the runs' products are summed.
    // Row j * C_in + c holds weight[:, c, j]: the order of a window's values.
    const torch::Tensor taps = weight.permute({2, 1, 0}).reshape({kernel * channels, weight.size(0)});
    torch::Tensor out = torch::empty({batch, out_steps, weight.size(0)}, x.options());
    for (int64_t b = 0; b < batch; ++b) {
        torch::Tensor out_b = out[b];
        for (int64_t first_tap = 0; first_tap < kernel; first_tap += stride) {
            const int64_t width = std::min(stride, kernel - first_tap) * channels;
            const torch::Tensor windows = x.as_strided({out_steps, width}, {stride * channels, 1},
                                                       x.storage_offset() + b * steps * channels + first_tap * channels);
            const torch::Tensor run_taps = taps.narrow(0, first_tap * channels, width);
            if (first_tap == 0) {
                torch::mm_out(out_b, windows, run_taps);
            } else {
                out_b.addmm_(windows, run_taps);
            }
        }
    }
    return out;
}

ConvFeatureLayerImpl::ConvFeatureLayerImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                                           int64_t stride) {
    conv = register_module(
        "0", torch::nn::Conv1d(torch::nn::Conv1dOptions(in_channels, out_channels, kernel_size).stride(stride).bias(false)));
    norm = register_module("2", torch::nn::LayerNorm(torch::nn::LayerNormOptions({out_channels})));
}

ConvFeatureLayerImpl::~ConvFeatureLayerImpl() = default;

FeatureExtractorImpl::FeatureExtractorImpl() {
    conv_layers = register_module("conv_layers", torch::nn::ModuleList());
    int64_t in_channels = 1; // the waveform
    for (const ConvShape& shape : kConvShapes) {
        // The list names its children by index, giving parameter names such as
        // `conv_layers.0.0.weight`.
        conv_layers->push_back(
            std::make_shared<ConvFeatureLayerImpl>(in_channels, shape.channels, shape.kernel, shape.stride));
        in_channels = shape.channels;
    }
}

FeatureExtractorImpl::~FeatureExtractorImpl() = default;

torch::Tensor FeatureExtractorImpl::forward(torch::Tensor x) { return forward(std::move(x), BlockSizes{}.encoder_frames); }

torch::Tensor FeatureExtractorImpl::forward(torch::Tensor x, int64_t chunk_frames) {
    if (x.dim() == 3) {
        TORCH_CHECK(x.size(1) == 1, "waveform encoder: expected one channel, got ", x.size(1));
        x = x.squeeze(1);
    }
    TORCH_CHECK(x.dim() == 2, "waveform encoder: expected [B, N] or [B, 1, N] samples, got ", x.dim(), " dimensions");
    const int64_t samples = x.size(1);
    // Without this check 399 samples would still count as one frame, since -1 / 320 truncates to
    // 0.
    TORCH_CHECK(samples >= kReceptiveField, "waveform encoder: ", samples, " samples are fewer than one frame's ",
                kReceptiveField);
    // 16000 samples give 15600 / 320 + 1 = 49 frames; the last 240 samples fill no further frame
    // and are dropped.
    const int64_t frames = (samples - kReceptiveField) / kTotalStride + 1;
    // A step of zero or less would keep the loop below from advancing.
    const int64_t piece = std::max<int64_t>(1, chunk_frames);
    if (frames <= piece) {
        return encode(x).transpose(1, 2);
    }
    torch::Tensor out;
    for (int64_t first = 0; first < frames; first += piece) {
        const int64_t count = std::min(piece, frames - first);
        // 20 frames need 19 * 320 + 400 = 6480 samples, while the next piece starts at 6400, so
        // neighbours share 80.
        const int64_t span = (count - 1) * kTotalStride + kReceptiveField;
        const torch::Tensor part = encode(x.narrow(1, first * kTotalStride, span));
        if (!out.defined()) {
            // Allocated after the first piece, whose result supplies the channel count and dtype.
            out = torch::empty({part.size(0), frames, part.size(2)}, part.options());
        }
        out.narrow(1, first, count).copy_(part);
    }
    return out.transpose(1, 2);
}

torch::Tensor FeatureExtractorImpl::encode(const torch::Tensor& samples) {
    // Time-major throughout: each step's channels are adjacent, which is the
    // layout both the matrix products and the channel layer norm want.
    torch::Tensor x = samples.unsqueeze(2).contiguous();
    for (const auto& module : *conv_layers) {
        auto& layer = *module->as<ConvFeatureLayerImpl>();
        const torch::Tensor& weight = layer.conv->weight;
        x = convolve_time_major(x, weight, layer.conv->options.stride()->front(),
                                waveform_convolution(weight.size(1), x.size(1)));
        x = layer.norm->forward(x);
        exact_gelu_(x);
    }
    return x;
}

} // namespace timbre::wavlm
