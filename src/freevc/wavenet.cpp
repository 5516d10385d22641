/*
 * Runs a signal through a stack of gated, dilated convolutions and returns the sum of the layers'
 * skip outputs. Each layer but the last also updates the running `x` that the next one reads; that
 * `x` itself is not returned. An optional `g` is projected once for the whole stack, and each
 * layer adds its own slice of the result before its gate.
 */
#include "freevc/wavenet.h"

#include "freevc/list_entry.h"

#include <torch/torch.h>

#include <cmath>

namespace timbre::freevc {

WaveNetImpl::WaveNetImpl(int64_t hidden_channels, int64_t num_layers, int64_t kernel_size, int64_t dilation_rate,
                         int64_t cond_channels)
    : hidden_channels_(static_cast<int32_t>(hidden_channels)),
      num_layers_(static_cast<int32_t>(num_layers)),
      kernel_size_(static_cast<int32_t>(kernel_size)) {
    in_layers = register_module("in_layers", torch::nn::ModuleList());
    res_skip_layers = register_module("res_skip_layers", torch::nn::ModuleList());
    for (int64_t i = 0; i < num_layers; ++i) {
        const auto dilation = static_cast<int64_t>(std::pow(static_cast<double>(dilation_rate), static_cast<double>(i)));
        // Keeps the length for an odd kernel, so that residuals and skips can be added: kernel 5
        // at dilation 8 pads 16 on each side.
        const int64_t padding = (dilation * kernel_size - dilation) / 2;
        in_layers->push_back(WNConv1d(hidden_channels, 2 * hidden_channels, kernel_size, 1, padding, dilation, 1));
        // The last layer feeds only the skip stream.
        const int64_t res_skip_channels = i < num_layers - 1 ? 2 * hidden_channels : hidden_channels;
        res_skip_layers->push_back(WNConv1d(hidden_channels, res_skip_channels, 1, 1, 0, 1, 1));
    }
    if (cond_channels > 0) {
        cond_layer = register_module(
            "cond_layer", WNConv1d(cond_channels, 2 * hidden_channels * num_layers, 1, 1, 0, 1, 1));
    }
}

WaveNetImpl::~WaveNetImpl() = default;

torch::Tensor WaveNetImpl::forward(torch::Tensor x, torch::Tensor g) {
    const int64_t hidden = hidden_channels_;
    auto skip = torch::zeros_like(x);

    const bool use_conditioning = conditioned() && g.defined();
    torch::Tensor conditioning;
    if (use_conditioning) {
        conditioning = cond_layer->forward(g);
    }

    for (int64_t i = 0; i < num_layers_; ++i) {
        auto z = list_entry<WNConv1dImpl>(in_layers, i).forward(x);
        if (use_conditioning) {
            // Layer i owns 2 * hidden channels: with hidden 192, layer 2 reads channels 768 to
            // 1151. A `g` of length 1 broadcasts over time.
            z = z + conditioning.narrow(1, 2 * hidden * i, 2 * hidden);
        }
        // The lower half of the channels is the signal, in -1..1, and the upper half its gate, in
        // 0..1.
        const auto gated = torch::tanh(z.narrow(1, 0, hidden)) * torch::sigmoid(z.narrow(1, hidden, hidden));
        const auto res_skip = list_entry<WNConv1dImpl>(res_skip_layers, i).forward(gated);
        if (i < num_layers_ - 1) {
            x = x + res_skip.narrow(1, 0, hidden);
            skip = skip + res_skip.narrow(1, hidden, hidden);
        } else {
            skip = skip + res_skip;
        }
    }
    return skip;
}

} // namespace timbre::freevc
