/*
 * Maps a latent to another of the same shape, and back, by adding or subtracting shifts computed
 * from half of its channels. One set of WaveNet weights per coupling layer is prepared from `g`,
 * then run() chains the layers with channel flips; pieces that share a `g` can be run on weights
 * prepared once. Reverse with the same weights undoes forward up to float rounding.
 */
#include "freevc_network/flow.h"

#include "freevc_network/dimensions.h"
#include "freevc_network/list_entry.h"
#include "kernels/product_type.h"

#include <torch/torch.h>

#include <utility>

namespace timbre::freevc {

namespace {
constexpr int64_t kCouplingLayers = 4;
} // namespace

ResidualCouplingLayerImpl::ResidualCouplingLayerImpl() : half_channels_(kLatentChannels / 2) {
    pre = register_module("pre", torch::nn::Conv1d(torch::nn::Conv1dOptions(half_channels_, kHiddenChannels, 1)));
    enc = register_module("enc", WaveNet(kHiddenChannels, 4, 5, 1, kSpeakerChannels));
    post = register_module("post", torch::nn::Conv1d(torch::nn::Conv1dOptions(kHiddenChannels, half_channels_, 1)));
}

ResidualCouplingLayerImpl::~ResidualCouplingLayerImpl() = default;

torch::Tensor ResidualCouplingLayerImpl::forward(torch::Tensor x, torch::Tensor g, bool reverse) {
    return run(x, enc->weights(g), reverse);
}

torch::Tensor ResidualCouplingLayerImpl::run(const torch::Tensor& x, const WaveNetWeights& weights, bool reverse) {
    // x0 passes through unchanged, so the reverse pass computes the same shift from it and can
    // subtract what forward added.
    const auto x0 = x.narrow(1, 0, half_channels_);
    auto x1 = x.narrow(1, half_channels_, half_channels_);
    auto h = kernels::convolve(*pre, x0);
    h = enc->run(h, weights);
    const auto shift = kernels::convolve(*post, h);
    x1 = reverse ? x1 - shift : x1 + shift;
    return torch::cat({x0, x1}, 1);
}

FlowImpl::FlowImpl() {
    flows = register_module("flows", torch::nn::ModuleList());
    for (int64_t i = 0; i < kCouplingLayers; ++i) {
        flows->push_back(ResidualCouplingLayer());
    }
}

FlowImpl::~FlowImpl() = default;

torch::Tensor FlowImpl::forward(torch::Tensor x, torch::Tensor g, bool reverse) {
    return run(std::move(x), weights(g), reverse);
}

std::vector<WaveNetWeights> FlowImpl::weights(const torch::Tensor& g) {
    std::vector<WaveNetWeights> prepared;
    for (int64_t i = 0; i < kCouplingLayers; ++i) {
        prepared.push_back(list_entry<ResidualCouplingLayerImpl>(flows, i).enc->weights(g));
    }
    return prepared;
}

torch::Tensor FlowImpl::run(torch::Tensor x, const std::vector<WaveNetWeights>& weights, bool reverse) {
    if (!reverse) {
        for (int64_t i = 0; i < kCouplingLayers; ++i) {
            x = list_entry<ResidualCouplingLayerImpl>(flows, i).run(x, weights[i], false);
            // Reversing the 192 channels swaps the halves, so the next layer shifts the half that
            // this one left alone.
            x = x.flip({1});
        }
    } else {
        // Forward ends with a flip, so reverse starts with one and visits layers 3 down to 0;
        // weights[i] belongs to layer i in both directions.
        for (int64_t i = kCouplingLayers - 1; i >= 0; --i) {
            x = x.flip({1});
            x = list_entry<ResidualCouplingLayerImpl>(flows, i).run(x, weights[i], true);
        }
    }
    return x;
}

} // namespace timbre::freevc
