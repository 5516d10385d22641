/*
 * Builds and runs a stack of gated convolutions. Kernels and conditioning are prepared first by
 * weights, then run passes the signal through the layers: each output is gated, projected, and
 * split into a residual that feeds the next layer and a skip part that joins the result. One set
 * of weights can serve several run calls, but it must come from this same stack, since run indexes
 * it by layer.
 */
#include "freevc_network/wavenet.h"

#include "freevc_network/list_entry.h"

#include <torch/torch.h>

#include <cmath>
#include <utility>

namespace timbre::freevc {

WaveNetImpl::WaveNetImpl(int64_t hidden_channels, int64_t num_layers, int64_t kernel_size, int64_t dilation_rate,
                         int64_t cond_channels)
    : hidden_channels_(static_cast<int32_t>(hidden_channels)), num_layers_(static_cast<int32_t>(num_layers)),
      kernel_size_(static_cast<int32_t>(kernel_size)) {
    in_layers = register_module("in_layers", torch::nn::ModuleList());
    res_skip_layers = register_module("res_skip_layers", torch::nn::ModuleList());
    for (int64_t i = 0; i < num_layers; ++i) {
        const auto dilation =
            static_cast<int64_t>(std::pow(static_cast<double>(dilation_rate), static_cast<double>(i)));
        // Keeps the length for odd kernels: kernel 5 at dilation 2 gives (10 - 2) / 2 = 4 on each
        // side. The residual sum in run relies on equal lengths.
        const int64_t padding = (dilation * kernel_size - dilation) / 2;
        in_layers->push_back(WNConv1d(hidden_channels, 2 * hidden_channels, kernel_size, 1, padding, dilation, 1));
        // The last layer feeds only the skip stream.
        const int64_t res_skip_channels = i < num_layers - 1 ? 2 * hidden_channels : hidden_channels;
        res_skip_layers->push_back(WNConv1d(hidden_channels, res_skip_channels, 1, 1, 0, 1, 1));
    }
    // One projection serves the whole stack, with 2H channels for each layer.
    if (cond_channels > 0) {
        cond_layer =
            register_module("cond_layer", WNConv1d(cond_channels, 2 * hidden_channels * num_layers, 1, 1, 0, 1, 1));
    }
}

WaveNetImpl::~WaveNetImpl() = default;

torch::Tensor WaveNetImpl::forward(torch::Tensor x, torch::Tensor g) { return run(std::move(x), weights(g)); }

WaveNetWeights WaveNetImpl::weights(const torch::Tensor& g) {
    WaveNetWeights prepared;
    for (int64_t i = 0; i < num_layers_; ++i) {
        prepared.in_kernels.push_back(list_entry<WNConv1dImpl>(in_layers, i).kernel());
        prepared.res_skip_kernels.push_back(list_entry<WNConv1dImpl>(res_skip_layers, i).kernel());
    }
    if (conditioned() && g.defined()) {
        prepared.conditioning = cond_layer->forward(g);
    }
    return prepared;
}

torch::Tensor WaveNetImpl::run(torch::Tensor x, const WaveNetWeights& weights) {
    const int64_t hidden = hidden_channels_;
    // Both streams start from the first layer's output rather than from zeros
    // (adding to zero is exact); the caller's x is never written to.
    torch::Tensor skip;
    for (int64_t i = 0; i < num_layers_; ++i) {
        auto z = list_entry<WNConv1dImpl>(in_layers, i).convolve(x, weights.in_kernels[i]);
        if (weights.conditioning.defined()) {
            // Layer i takes its own 2H channels: with H = 192, layer 3 reads 1152 to 1535. The
            // time axis of length 1 broadcasts over all frames.
            z.add_(weights.conditioning.narrow(1, 2 * hidden * i, 2 * hidden));
        }
        // Both activations overwrite their half of z, and gated is a view of the first half, so
        // the gate needs no further tensor.
        auto gated = z.narrow(1, 0, hidden).tanh_();
        gated.mul_(z.narrow(1, hidden, hidden).sigmoid_());
        const auto res_skip = list_entry<WNConv1dImpl>(res_skip_layers, i).convolve(gated, weights.res_skip_kernels[i]);
        const bool last = i == num_layers_ - 1;
        if (!last) {
            const auto residual = res_skip.narrow(1, 0, hidden);
            // The first sum allocates a tensor that run owns; later layers can then add in place.
            x = i == 0 ? x + residual : x.add_(residual);
        }
        const auto skip_part = last ? res_skip : res_skip.narrow(1, hidden, hidden);
        // The first skip part becomes the accumulator, and later parts are added into its storage.
        // That is harmless to the residual, which x has already absorbed.
        skip = skip.defined() ? skip.add_(skip_part) : skip_part;
    }
    // A stack without layers yields zeros.
    return skip.defined() ? skip : torch::zeros_like(x);
}

} // namespace timbre::freevc
