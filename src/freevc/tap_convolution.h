// Convolutions prepared once per signal. On the CPU they run as one matrix
// product per kernel tap straight from views of the unpadded input: in the
// generator's residual blocks (32 to 256 channels) that beats the framework's
// convolutions, by up to 2.5x at 32 channels, where those run far below the
// machine's peak. Elsewhere they are the framework's convolutions.
#pragma once

#include <torch/types.h>

#include <cstdint>

namespace timbre::freevc {

// Stride 1, odd kernel, padding (k - 1) * dilation / 2: the length is kept.
class SameLengthConvolution {
public:
    // kernel [out, in, k], bias [out] or undefined.
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation);

    // x [B, in, L] -> [B, out, L], a new tensor; x may be a view.
    torch::Tensor operator()(const torch::Tensor& x) const;

private:
    torch::Tensor kernel_; // [out, in, k]; on the CPU tap-major [k, out, in]
    torch::Tensor bias_;
    int64_t dilation_;
    int64_t padding_;
};

// The transposed convolution (upsampling by its stride).
class TransposedConvolution {
public:
    // kernel [in, out, k], bias [out] or undefined.
    TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride, int64_t padding);

    // x [B, in, L] -> [B, out, (L - 1) * stride - 2 * padding + k], a new tensor.
    torch::Tensor operator()(const torch::Tensor& x) const;

private:
    torch::Tensor kernel_; // [in, out, k]; on the CPU tap-major [k, out, in]
    torch::Tensor bias_;
    int64_t stride_;
    int64_t padding_;
    int64_t kernel_size_;
};

} // namespace timbre::freevc
