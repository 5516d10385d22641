// Residual coupling flow: four mean-only coupling layers, each followed by a
// channel flip, between the prior latent and the speaker-dependent latent.
#pragma once

#include "freevc_network/wavenet.h"

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>
#include <vector>

namespace timbre::freevc {

// Shifts the upper half of the channels by an amount computed from the lower
// half; never scales, so it is volume-preserving.
class ResidualCouplingLayerImpl : public torch::nn::Module {
public:
    ResidualCouplingLayerImpl();
    ~ResidualCouplingLayerImpl() override;

    // x [B, 192, T], g undefined or [B, 256, 1] -> [B, 192, T].
    torch::Tensor forward(torch::Tensor x, torch::Tensor g, bool reverse);
    // forward with the stack's weights prepared once by the caller.
    torch::Tensor run(const torch::Tensor& x, const WaveNetWeights& weights, bool reverse);

    int32_t half_channels() const { return half_channels_; }

    torch::nn::Conv1d pre{nullptr};  // 96 -> 192
    WaveNet enc{nullptr};            // H 192, 4 layers, kernel 5, conditioned on 256 channels
    torch::nn::Conv1d post{nullptr}; // 192 -> 96, the shift

private:
    int32_t half_channels_;
};
TORCH_MODULE(ResidualCouplingLayer);

class FlowImpl : public torch::nn::Module {
public:
    FlowImpl();
    ~FlowImpl() override;

    // x [B, 192, T], g undefined or [B, 256, 1] -> [B, 192, T]; reverse undoes forward.
    torch::Tensor forward(torch::Tensor x, torch::Tensor g, bool reverse);

    // forward split in two, so that pieces of one signal share the weights:
    // one entry per coupling layer.
    std::vector<WaveNetWeights> weights(const torch::Tensor& g);
    torch::Tensor run(torch::Tensor x, const std::vector<WaveNetWeights>& weights, bool reverse);

    torch::nn::ModuleList flows{nullptr}; // four ResidualCouplingLayerImpl
};
TORCH_MODULE(Flow);

} // namespace timbre::freevc
