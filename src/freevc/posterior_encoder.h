// Content encoder: 1024-channel content features -> prior mean and log-scale
// of the 192-channel latent, frame for frame.
#pragma once

#include "freevc/wavenet.h"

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

    torch::nn::Conv1d pre{nullptr};  // 1024 -> 192
    WaveNet enc{nullptr};            // H 192, 16 layers, kernel 5, unconditioned
    torch::nn::Conv1d proj{nullptr}; // 192 -> 384 (mean, log-scale)
};
TORCH_MODULE(PosteriorEncoder);

} // namespace timbre::freevc
