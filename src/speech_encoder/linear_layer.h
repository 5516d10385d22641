// The network's linear layers, built with the framework's initial values or,
// for a load that fills every parameter, with their storage allocated and no
// values drawn: drawing them takes longer than the whole load otherwise.
#pragma once

#include <cstdint>

#include <torch/nn/modules/linear.h>
#include <torch/torch.h>

namespace timbre::wavlm {

inline torch::nn::Linear linear_layer(int64_t in_features, int64_t out_features, bool initial_values) {
    if (initial_values) {
        return torch::nn::Linear(in_features, out_features);
    }
    // Built empty (its initial values cost nothing), then given its size.
    torch::NoGradGuard no_grad;
    torch::nn::Linear layer(torch::nn::LinearOptions(in_features, 0));
    layer->options.out_features(out_features);
    layer->weight.set_data(torch::empty({out_features, in_features}));
    layer->bias.set_data(torch::empty({out_features}));
    return layer;
}

} // namespace timbre::wavlm
