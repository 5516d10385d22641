/*
 * Projects content features to the hidden width, runs them through an unconditioned WaveNet stack
 * and projects the result to mean and log-scale side by side, which split then separates by
 * channel.
 */
#include "freevc_network/posterior_encoder.h"

#include "freevc_network/dimensions.h"
#include "kernels/product_type.h"

#include <torch/torch.h>

namespace timbre::freevc {

namespace {} // namespace

PosteriorEncoderImpl::PosteriorEncoderImpl() {
    pre = register_module("pre", torch::nn::Conv1d(torch::nn::Conv1dOptions(kContentChannels, kHiddenChannels, 1)));
    // Dilation rate 1 gives each layer dilation 1 and padding 2, so an output frame sees 16 * 2 =
    // 32 frames on either side.
    enc = register_module("enc", WaveNet(kHiddenChannels, 16, 5, 1, 0));
    proj =
        register_module("proj", torch::nn::Conv1d(torch::nn::Conv1dOptions(kHiddenChannels, 2 * kLatentChannels, 1)));
}

PosteriorEncoderImpl::~PosteriorEncoderImpl() = default;

std::pair<torch::Tensor, torch::Tensor> PosteriorEncoderImpl::forward(torch::Tensor x) {
    return split(statistics(x, enc->weights(torch::Tensor())));
}

torch::Tensor PosteriorEncoderImpl::statistics(const torch::Tensor& x, const WaveNetWeights& weights) {
    auto h = kernels::convolve(*pre, x);
    h = enc->run(h, weights);
    return kernels::convolve(*proj, h);
}

std::pair<torch::Tensor, torch::Tensor> PosteriorEncoderImpl::split(const torch::Tensor& statistics) {
    // Both halves are views of statistics, so writing to one in place changes that tensor too.
    auto mean = statistics.narrow(1, 0, kLatentChannels);
    auto log_scale = statistics.narrow(1, kLatentChannels, kLatentChannels);
    return {mean, log_scale};
}

} // namespace timbre::freevc
