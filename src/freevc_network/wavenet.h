// Non-causal WaveNet stack: dilated gated convolutions with a residual stream
// and a summed skip stream, optionally conditioned on a global vector.
#pragma once

#include "freevc_network/wn_conv.h"

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>
#include <vector>

namespace timbre::freevc {

// What a stack needs beyond its input, prepared once per signal: the rebuilt
// kernels and the projected conditioning (undefined when none is used).
struct WaveNetWeights {
    std::vector<torch::Tensor> in_kernels;
    std::vector<torch::Tensor> res_skip_kernels;
    torch::Tensor conditioning; // [B, 2HN, 1]
};

class WaveNetImpl : public torch::nn::Module {
public:
    // Layer i has dilation trunc(dilation_rate^i); cond_channels 0 means unconditioned.
    WaveNetImpl(int64_t hidden_channels, int64_t num_layers, int64_t kernel_size, int64_t dilation_rate,
                int64_t cond_channels);
    ~WaveNetImpl() override;

    // x [B, H, T], g undefined or [B, C, 1] -> skip sum [B, H, T]. g is used
    // only when the stack is conditioned and g is defined.
    torch::Tensor forward(torch::Tensor x, torch::Tensor g);

    // forward split in two, so that pieces of one signal share the weights.
    WaveNetWeights weights(const torch::Tensor& g);
    torch::Tensor run(torch::Tensor x, const WaveNetWeights& weights);

    bool conditioned() const { return !cond_layer.is_empty(); }
    int32_t hidden_channels() const { return hidden_channels_; }
    int32_t num_layers() const { return num_layers_; }
    int32_t kernel_size() const { return kernel_size_; }

    torch::nn::ModuleList in_layers{nullptr};       // WNConv1dImpl, H -> 2H
    torch::nn::ModuleList res_skip_layers{nullptr}; // WNConv1dImpl, H -> 2H (last: H -> H)
    WNConv1d cond_layer{nullptr};                   // C -> 2HN, registered only when C > 0

private:
    int32_t hidden_channels_;
    int32_t num_layers_;
    int32_t kernel_size_;
};
TORCH_MODULE(WaveNet);

} // namespace timbre::freevc
