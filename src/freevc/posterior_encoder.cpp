/*
 * Maps content features to the two halves of a latent distribution by a projection in, a WaveNet
 * stack and a projection out. Forward prepares the stack's weights on each call; a caller with
 * several inputs can prepare them once and call statistics and split itself.
 */
#include "freevc/posterior_encoder.h"

#include "freevc/product_type.h"

#include <torch/torch.h>

namespace timbre::freevc {

namespace {
constexpr int64_t kContentChannels = 1024;
constexpr int64_t kLatentChannels = 192;
constexpr int64_t kHiddenChannels = 192;
} // namespace

PosteriorEncoderImpl::PosteriorEncoderImpl() {
    pre = register_module("pre", torch::nn::Conv1d(torch::nn::Conv1dOptions(kContentChannels, kHiddenChannels, 1)));
    enc = register_module("enc", WaveNet(kHiddenChannels, 16, 5, 1, 0));
    proj = register_module("proj", torch::nn::Conv1d(torch::nn::Conv1dOptions(kHiddenChannels, 2 * kLatentChannels, 1)));
}

PosteriorEncoderImpl::~PosteriorEncoderImpl() = default;

std::pair<torch::Tensor, torch::Tensor> PosteriorEncoderImpl::forward(torch::Tensor x) {
    // The undefined tensor stands for no conditioning input.
    return split(statistics(x, enc->weights(torch::Tensor())));
}

torch::Tensor PosteriorEncoderImpl::statistics(const torch::Tensor& x, const WaveNetWeights& weights) {
    // Going through convolve instead of the module's forward lets the projection run with bfloat16
    // weights as well.
    auto h = convolve(*pre, x);
    h = enc->run(h, weights);
    return convolve(*proj, h);
}

std::pair<torch::Tensor, torch::Tensor> PosteriorEncoderImpl::split(const torch::Tensor& statistics) {
    // Both halves are views into the statistics tensor, so an in-place change to one writes there.
    auto mean = statistics.narrow(1, 0, kLatentChannels);
    auto log_scale = statistics.narrow(1, kLatentChannels, kLatentChannels);
    return {mean, log_scale};
}

} // namespace timbre::freevc
