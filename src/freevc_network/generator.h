// Waveform generator: input convolution, four transposed-convolution
// upsampling stages with three averaged residual blocks each, and an output
// convolution with tanh; 480 samples per latent frame.
#pragma once

#include "freevc_network/wn_conv.h"
#include "kernels/tap_convolution.h"

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>
#include <vector>

namespace timbre::freevc {

// Residual-block tile length per thread, in samples: at 32-128 channels each
// thread's share of a tile's intermediates takes 2-8 MB, cache-sized. More
// threads take longer tiles, so fewer: every tile costs each of its
// convolutions and activations a parallel region of its own, and on a busy
// machine (more runnable threads than cores) each region waits for
// descheduled workers, which cost a 15-thread conversion tens of seconds.
constexpr int64_t kResidualTileSamplesPerThread = 16384;

// The tile for the current intra-op thread count (at::get_num_threads).
int64_t residual_tile_samples();

// The convolutions of one residual block with their kernels rebuilt, one per
// dilation in each list.
struct ResBlockWeights {
    std::vector<kernels::SameLengthConvolution> convs1;
    std::vector<kernels::SameLengthConvolution> convs2;
};

// What the generator needs beyond the latent, prepared once per signal: the
// projected speaker embedding and every convolution with its kernel rebuilt.
struct DecoderWeights {
    torch::Tensor speaker_bias; // [B, 512, 1]
    kernels::SameLengthConvolution pre;
    kernels::SameLengthConvolution post;
    std::vector<kernels::TransposedConvolution> ups;
    std::vector<ResBlockWeights> blocks;
};

// One pair of weight-normalised convolutions per dilation, each pair a
// residual step; keeps the length for odd kernels.
class ResBlockImpl : public torch::nn::Module {
public:
    ResBlockImpl(int64_t channels, int64_t kernel_size, std::vector<int64_t> dilations);
    ~ResBlockImpl() override;

    // x [B, channels, T] -> [B, channels, T], a new tensor.
    torch::Tensor forward(torch::Tensor x);

    ResBlockWeights weights();
    torch::Tensor run(torch::Tensor x, const ResBlockWeights& weights);
    // run for bfloat16 kernels.
    torch::Tensor run_in_bfloat16(torch::Tensor x, const ResBlockWeights& weights);

    torch::nn::ModuleList convs1{nullptr}; // dilated, one per dilation
    torch::nn::ModuleList convs2{nullptr}; // undilated, one per dilation
};
TORCH_MODULE(ResBlock);

class DecoderImpl : public torch::nn::Module {
public:
    DecoderImpl();
    ~DecoderImpl() override;

    // x latent [B, 192, T], g speaker embedding [B, 256, 1] -> [B, 1, 480 T] in [-1, 1].
    torch::Tensor forward(torch::Tensor x, torch::Tensor g);

    // forward split in two, so that pieces of one latent share the weights.
    // run computes the residual blocks in tiles of at most `residual_tile`
    // samples (0: residual_tile_samples(); tests lower it), which never
    // changes the result beyond float rounding.
    DecoderWeights weights(const torch::Tensor& g);
    torch::Tensor run(torch::Tensor x, const DecoderWeights& weights, int64_t residual_tile = 0);

    torch::nn::Conv1d conv_pre{nullptr};      // 192 -> 512, kernel 7
    torch::nn::Conv1d cond{nullptr};          // 256 -> 512, kernel 1
    torch::nn::ModuleList ups{nullptr};       // four WNConvTranspose1dImpl, rates 10, 6, 4, 2
    torch::nn::ModuleList resblocks{nullptr}; // twelve ResBlockImpl, three per stage
    torch::nn::Conv1d conv_post{nullptr};     // 32 -> 1, kernel 7, no bias

private:
    // The mean of stage `stage`'s three residual blocks on x, whole or in tiles.
    torch::Tensor blocks_mean(const torch::Tensor& x, int64_t stage, const DecoderWeights& weights);
    torch::Tensor tiled_blocks_mean(const torch::Tensor& x, int64_t stage, const DecoderWeights& weights, int64_t tile);
};
TORCH_MODULE(Decoder);

} // namespace timbre::freevc
