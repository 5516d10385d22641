// Convolutional waveform encoder: unpadded convolutions, each followed by
// exact GELU, every one after a channel layer norm or only the first after a
// norm of each channel over time (EncoderConfig). WavLM Large's seven turn
// 16 kHz samples into 512 channels per 320-sample frame.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include "speech_encoder/encoder_config.h"

namespace timbre::wavlm {

enum class WaveformNorm { none, layer, group };

// One encoder layer. The members are named "0" and "2" after their positions
// in the checkpoint's layer sequence; the encoder runs them directly. At most
// one of the norms is there.
class ConvFeatureLayerImpl : public torch::nn::Module {
public:
    ConvFeatureLayerImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride, bool bias,
                         WaveformNorm norm_kind);
    ~ConvFeatureLayerImpl() override;

    torch::nn::Conv1d conv{nullptr};
    torch::nn::LayerNorm norm{nullptr};
    torch::nn::GroupNorm group_norm{nullptr}; // one group per channel: each normalised over time
};

class FeatureExtractorImpl : public torch::nn::Module {
public:
    explicit FeatureExtractorImpl(const EncoderConfig& config = EncoderConfig::wavlm_large());
    ~FeatureExtractorImpl() override;

    // [B, N] or [B, 1, N] samples -> [B, C, T], T = (N - field) / stride + 1
    // (WavLM Large: C = 512, field 400, stride 320).
    torch::Tensor forward(torch::Tensor x);
    // The same, computed in pieces of at most `chunk_frames` output frames.
    // Each piece reads its own stretch of samples (starting at a multiple of
    // the total stride, with the receptive field's overlap), and every step
    // works per time step, so the pieces join into the whole-signal result.
    // A norm over time needs the whole signal: that encoder takes no pieces.
    torch::Tensor forward(torch::Tensor x, int64_t chunk_frames);

    int64_t total_stride = 320;    // samples per output frame
    int64_t receptive_field = 400; // samples seen by one output frame

    torch::nn::ModuleList conv_layers{nullptr};

private:
    // The seven layers on samples [B, N], whole -> time-major [B, T, 512].
    torch::Tensor encode(const torch::Tensor& samples);
    // True once the layers after the first multiply in bfloat16.
    bool bfloat16_products() const;
};
TORCH_MODULE(FeatureExtractor);

} // namespace timbre::wavlm
