// Content encoder: 1024-channel content features -> prior mean and log-scale
// of the 192-channel latent, frame for frame.
#pragma once

#include "freevc_network/wavenet.h"

#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <utility>

namespace timbre::freevc {

class PosteriorEncoderImpl : public torch::nn::Module {
public:
    PosteriorEncoderImpl();
    ~PosteriorEncoderImpl() override;

    // x [B, 1024, T] -> (mean [B, 192, T], log_scale [B, 192, T]).
    std::pair<torch::Tensor, torch::Tensor> forward(torch::Tensor x);

    // The pieces of forward: x [B, 1024, T] -> [B, 384, T], mean then
    // log-scale, with the stack's weights prepared once by the caller.
    torch::Tensor statistics(const torch::Tensor& x, const WaveNetWeights& weights);
    static std::pair<torch::Tensor, torch::Tensor> split(const torch::Tensor& statistics);

    torch::nn::Conv1d pre{nullptr};  // 1024 -> 192
    WaveNet enc{nullptr};            // H 192, 16 layers, kernel 5, unconditioned
    torch::nn::Conv1d proj{nullptr}; // 192 -> 384 (mean, log-scale)
};
TORCH_MODULE(PosteriorEncoder);

} // namespace timbre::freevc
