// Convolutional waveform encoder: seven unpadded convolutions, each followed
// by a channel layer norm and exact GELU, turning 16 kHz samples into 512
// channels per 320-sample frame.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

namespace timbre::wavlm {

// One encoder layer. The members are named "0" and "2" after their positions
// in the checkpoint's layer sequence; the encoder runs them directly.
class ConvFeatureLayerImpl : public torch::nn::Module {
public:
    ConvFeatureLayerImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride);
    ~ConvFeatureLayerImpl() override;

    torch::nn::Conv1d conv{nullptr};
    torch::nn::LayerNorm norm{nullptr};
};

class FeatureExtractorImpl : public torch::nn::Module {
public:
    FeatureExtractorImpl();
    ~FeatureExtractorImpl() override;

    // [B, N] or [B, 1, N] samples -> [B, 512, T], T = (N - 400) / 320 + 1.
    torch::Tensor forward(torch::Tensor x);
    // The same, computed in pieces of at most `chunk_frames` output frames.
    // Each piece reads its own stretch of samples (starting at a multiple of
    // the total stride, with the receptive field's overlap), and every step
    // works per time step, so the pieces join into the whole-signal result.
    torch::Tensor forward(torch::Tensor x, int64_t chunk_frames);

    static constexpr int64_t kTotalStride = 320;    // samples per output frame
    static constexpr int64_t kReceptiveField = 400; // samples seen by one output frame

    torch::nn::ModuleList conv_layers{nullptr};

private:
    // The seven layers on samples [B, N], whole -> time-major [B, T, 512].
    torch::Tensor encode(const torch::Tensor& samples);
    // True once the layers after the first multiply in bfloat16.
    bool bfloat16_products() const;
};
TORCH_MODULE(FeatureExtractor);

} // namespace timbre::wavlm
