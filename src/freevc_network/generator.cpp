#include "freevc_network/generator.h"

#include "freevc_network/dimensions.h"
#include "freevc_network/list_entry.h"
#include "freevc_network/time_pieces.h"
#include "kernels/product_type.h"
#include "kernels/residual_step.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <torch/torch.h>

#include <algorithm>
#include <array>
#include <utility>

namespace timbre::freevc {

namespace {
constexpr int64_t kInitialChannels = 512;
constexpr int64_t kStages = 4;
constexpr std::array<int64_t, kStages> kUpsampleRates = {10, 6, 4, 2};
constexpr std::array<int64_t, kStages> kUpsampleKernels = {16, 16, 4, 4};
constexpr std::array<int64_t, 3> kResBlockKernels = {3, 7, 11};
constexpr int64_t kBlocksPerStage = static_cast<int64_t>(kResBlockKernels.size());
constexpr std::array<int64_t, 3> kDilations = {1, 3, 5};
constexpr double kSlope = 0.1;
constexpr double kOutputSlope = 0.01;

// Samples on each side of an output sample that a stage's residual blocks
// read: each step's dilated and undilated convolution of the widest kernel.
constexpr int64_t residual_reach() {
    const int64_t half_kernel = (kResBlockKernels.back() - 1) / 2;
    int64_t reach = 0;
    for (const int64_t dilation : kDilations) {
        reach += half_kernel * dilation + half_kernel;
    }
    return reach;
}
constexpr int64_t kResidualReach = residual_reach();
} // namespace

ResBlockImpl::ResBlockImpl(int64_t channels, int64_t kernel_size, std::vector<int64_t> dilations) {
    convs1 = register_module("convs1", torch::nn::ModuleList());
    convs2 = register_module("convs2", torch::nn::ModuleList());
    for (const int64_t dilation : dilations) {
        const int64_t dilated_padding = (kernel_size * dilation - dilation) / 2;
        convs1->push_back(WNConv1d(channels, channels, kernel_size, 1, dilated_padding, dilation, 1));
        convs2->push_back(WNConv1d(channels, channels, kernel_size, 1, (kernel_size - 1) / 2, 1, 1));
    }
}

ResBlockImpl::~ResBlockImpl() = default;

torch::Tensor ResBlockImpl::forward(torch::Tensor x) { return run(std::move(x), weights()); }

ResBlockWeights ResBlockImpl::weights() {
    auto prepare = [](const WNConv1dImpl& conv) {
        return kernels::SameLengthConvolution(conv.kernel(), conv.bias, conv.dilation());
    };
    ResBlockWeights prepared;
    for (size_t i = 0; i < convs1->size(); ++i) {
        prepared.convs1.push_back(prepare(list_entry<WNConv1dImpl>(convs1, i)));
        prepared.convs2.push_back(prepare(list_entry<WNConv1dImpl>(convs2, i)));
    }
    return prepared;
}

torch::Tensor ResBlockImpl::run(torch::Tensor x, const ResBlockWeights& weights) {
    // Every step after the first activation works in place on tensors made
    // here, so the caller's x is only read (a stage feeds it to three blocks).
    if (weights.convs1.empty()) {
        return x.clone();
    }
    if (weights.convs1.front().bfloat16()) {
        return run_in_bfloat16(std::move(x), weights);
    }
    for (size_t i = 0; i < weights.convs1.size(); ++i) {
        auto t = weights.convs1[i](torch::leaky_relu(x, kSlope));
        torch::leaky_relu_(t, kSlope);
        x = weights.convs2[i](t).add_(x);
    }
    return x;
}

torch::Tensor ResBlockImpl::run_in_bfloat16(torch::Tensor x, const ResBlockWeights& weights) {
    // The same steps with each product's input held in bfloat16, which the
    // product would round it to anyway. The activation of the residual is
    // taken in float and rounded once as it is stored; the one between the
    // two products reads the first's bfloat16 result. The residual sums
    // stay float, and the caller's x is only read.
    const size_t steps = weights.convs1.size();
    torch::Tensor activated = kernels::leaky_relu_as_bfloat16(x, kSlope);
    for (size_t i = 0; i < steps; ++i) {
        torch::Tensor t = weights.convs1[i].bfloat16_product(activated);
        torch::leaky_relu_(t, kSlope);
        const torch::Tensor step = weights.convs2[i].bfloat16_product(t);
        kernels::ResidualSum next =
            kernels::add_residual(x, step, /*in_place=*/i > 0, /*activate=*/i + 1 < steps, kSlope);
        x = std::move(next.sum);
        activated = std::move(next.activated);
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
    channels = kInitialChannels;
    for (int64_t stage = 0; stage < kStages; ++stage) {
        channels /= 2;
        for (const int64_t kernel : kResBlockKernels) {
            resblocks->push_back(
                ResBlock(channels, kernel, std::vector<int64_t>(kDilations.begin(), kDilations.end())));
        }
    }

    conv_post = register_module("conv_post",
                                torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, 1, 7).padding(3).bias(false)));
}

DecoderImpl::~DecoderImpl() = default;

torch::Tensor DecoderImpl::forward(torch::Tensor x, torch::Tensor g) { return run(std::move(x), weights(g)); }

DecoderWeights DecoderImpl::weights(const torch::Tensor& g) {
    DecoderWeights prepared{kernels::convolve(*cond, g),
                            kernels::SameLengthConvolution(conv_pre->weight, conv_pre->bias, 1),
                            kernels::SameLengthConvolution(conv_post->weight, conv_post->bias, 1),
                            {},
                            {}};
    for (int64_t stage = 0; stage < kStages; ++stage) {
        const auto& up = list_entry<WNConvTranspose1dImpl>(ups, stage);
        prepared.ups.emplace_back(up.kernel(), up.bias, up.stride(), up.padding());
        for (int64_t j = 0; j < kBlocksPerStage; ++j) {
            prepared.blocks.push_back(list_entry<ResBlockImpl>(resblocks, kBlocksPerStage * stage + j).weights());
        }
    }
    return prepared;
}

torch::Tensor DecoderImpl::blocks_mean(const torch::Tensor& x, int64_t stage, const DecoderWeights& weights) {
    // The stage's blocks all read the same input; their mean moves on.
    // Each block returns a tensor of its own, so the sum builds in the first.
    torch::Tensor block_sum;
    for (int64_t j = 0; j < kBlocksPerStage; ++j) {
        const int64_t block = kBlocksPerStage * stage + j;
        auto output = list_entry<ResBlockImpl>(resblocks, block).run(x, weights.blocks[block]);
        block_sum = j == 0 ? output : block_sum.add_(output);
    }
    return block_sum.div_(3.0);
}

torch::Tensor DecoderImpl::tiled_blocks_mean(const torch::Tensor& x, int64_t stage, const DecoderWeights& weights,
                                             int64_t tile) {
    // The residual blocks, by far the bulk of the work, run over tiles of the
    // time axis small enough that a tile's intermediates stay in cache. Each
    // tile reads the blocks' reach of real samples beyond its ends, so its
    // samples equal the whole-signal computation.
    const int64_t length = x.size(2);
    if (length <= tile) {
        return blocks_mean(x, stage, weights);
    }
    torch::Tensor mean = torch::empty_like(x);
    over_pieces(length, tile, kResidualReach, 1, mean,
                [&](int64_t from, int64_t count) { return blocks_mean(x.narrow(2, from, count), stage, weights); });
    return mean;
}

int64_t residual_tile_samples() { return kResidualTileSamplesPerThread * at::get_num_threads(); }

torch::Tensor DecoderImpl::run(torch::Tensor x, const DecoderWeights& weights, int64_t residual_tile) {
    const int64_t tile = residual_tile == 0 ? residual_tile_samples() : std::max<int64_t>(1, residual_tile);
    x = weights.pre(x);
    x.add_(weights.speaker_bias);
    static constexpr std::array<const char*, kStages> kStageScopes = {
        "timbre:generator stage 1", "timbre:generator stage 2", "timbre:generator stage 3",
        "timbre:generator stage 4"};
    for (int64_t stage = 0; stage < kStages; ++stage) {
        RECORD_USER_SCOPE(kStageScopes[static_cast<size_t>(stage)]);
        torch::leaky_relu_(x, kSlope);
        x = weights.ups[stage](x);
        x = tiled_blocks_mean(x, stage, weights, tile);
    }
    torch::leaky_relu_(x, kOutputSlope);
    x = weights.post(x);
    return x.tanh_();
}

} // namespace timbre::freevc
