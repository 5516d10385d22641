/*
 * Turns a 192-channel latent and a 256-channel conditioning tensor into a one-channel waveform
 * bounded by tanh. The condition is added once, right after the first convolution; four stages
 * then each lengthen the signal, halve its channels and average three residual blocks of different
 * kernel sizes. The constructor lays the blocks out in one flat list that the forward pass indexes
 * by stage, so the two must agree on the order.
 */
#include "freevc/generator.h"

#include "freevc/list_entry.h"

#include <torch/torch.h>

#include <array>

namespace timbre::freevc {

namespace {
constexpr int64_t kLatentChannels = 192;
constexpr int64_t kSpeakerChannels = 256;
constexpr int64_t kInitialChannels = 512;
constexpr int64_t kStages = 4;
// The rates multiply to 480 output samples per latent frame. Each kernel minus its rate is even
// (6, 10, 0, 2), so the halved difference used as padding is exact and a stage gives exactly rate
// times its input length.
constexpr std::array<int64_t, kStages> kUpsampleRates = {10, 6, 4, 2};
constexpr std::array<int64_t, kStages> kUpsampleKernels = {16, 16, 4, 4};
constexpr std::array<int64_t, 3> kResBlockKernels = {3, 7, 11};
constexpr int64_t kBlocksPerStage = static_cast<int64_t>(kResBlockKernels.size());
constexpr double kSlope = 0.1;
constexpr double kOutputSlope = 0.01;
} // namespace

ResBlockImpl::ResBlockImpl(int64_t channels, int64_t kernel_size, std::vector<int64_t> dilations) {
    convs1 = register_module("convs1", torch::nn::ModuleList());
    convs2 = register_module("convs2", torch::nn::ModuleList());
    for (const int64_t dilation : dilations) {
        // Equals (kernel_size - 1) * dilation / 2, which keeps the length for an odd kernel:
        // kernel 11 with dilation 5 pads (55 - 5) / 2 = 25. The addition in forward needs equal
        // lengths.
        const int64_t dilated_padding = (kernel_size * dilation - dilation) / 2;
        convs1->push_back(WNConv1d(channels, channels, kernel_size, 1, dilated_padding, dilation, 1));
        convs2->push_back(WNConv1d(channels, channels, kernel_size, 1, (kernel_size - 1) / 2, 1, 1));
    }
}

ResBlockImpl::~ResBlockImpl() = default;

torch::Tensor ResBlockImpl::forward(torch::Tensor x) {
    for (size_t i = 0; i < convs1->size(); ++i) {
        auto t = torch::leaky_relu(x, kSlope);
        t = list_entry<WNConv1dImpl>(convs1, i).forward(t);
        t = torch::leaky_relu(t, kSlope);
        t = list_entry<WNConv1dImpl>(convs2, i).forward(t);
        x = t + x;
    }
    return x;
}

DecoderImpl::DecoderImpl() {
    conv_pre = register_module(
        "conv_pre", torch::nn::Conv1d(torch::nn::Conv1dOptions(kLatentChannels, kInitialChannels, 7).padding(3)));
    cond = register_module("cond", torch::nn::Conv1d(torch::nn::Conv1dOptions(kSpeakerChannels, kInitialChannels, 1)));
    ups = register_module("ups", torch::nn::ModuleList());
    resblocks = register_module("resblocks", torch::nn::ModuleList());

    int64_t channels = kInitialChannels;
    for (int64_t stage = 0; stage < kStages; ++stage) {
        const int64_t kernel = kUpsampleKernels[stage];
        const int64_t rate = kUpsampleRates[stage];
        ups->push_back(WNConvTranspose1d(channels, channels / 2, kernel, rate, (kernel - rate) / 2));
        channels /= 2;
    }
    // Starts over so that the blocks get each stage's output width: 256, 128, 64, 32. The 32 left
    // after the loop is the input width of conv_post.
    channels = kInitialChannels;
    for (int64_t stage = 0; stage < kStages; ++stage) {
        channels /= 2;
        for (const int64_t kernel : kResBlockKernels) {
            resblocks->push_back(ResBlock(channels, kernel, std::vector<int64_t>{1, 3, 5}));
        }
    }

    conv_post = register_module(
        "conv_post", torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, 1, 7).padding(3).bias(false)));
}

DecoderImpl::~DecoderImpl() = default;

torch::Tensor DecoderImpl::forward(torch::Tensor x, torch::Tensor g) {
    x = conv_pre->forward(x);
    // A condition of one frame broadcasts over all the latent's frames.
    x = x + cond->forward(g);
    for (int64_t stage = 0; stage < kStages; ++stage) {
        x = torch::leaky_relu(x, kSlope);
        x = list_entry<WNConvTranspose1dImpl>(ups, stage).forward(x);
        // The stage's blocks all read the same input; their mean moves on.
        auto block_sum = torch::zeros_like(x);
        for (int64_t j = 0; j < kBlocksPerStage; ++j) {
            // Stage 2, block 1 is entry 3 * 2 + 1 = 7 of the flat list.
            block_sum = block_sum + list_entry<ResBlockImpl>(resblocks, kBlocksPerStage * stage + j).forward(x);
        }
        // The divisor is the number of entries in kResBlockKernels and has to change with it.
        x = block_sum / 3.0;
    }
    x = torch::leaky_relu(x, kOutputSlope);
    x = conv_post->forward(x);
    return torch::tanh(x);
}

} // namespace timbre::freevc
