// A stride-1 convolution of odd kernel that keeps the signal's length (the
// residual blocks' kind), with its kernel prepared once per signal.
#pragma once

#include <torch/types.h>

#include <cstdint>

namespace timbre::freevc {

class SameLengthConvolution {
public:
    // kernel [out, in, k] with k odd, bias [out]; padding (k - 1) * dilation / 2.
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation);

    // x [B, in, L] -> [B, out, L], a new tensor; x may be a view.
    torch::Tensor operator()(const torch::Tensor& x) const;

private:
    torch::Tensor by_taps(const torch::Tensor& x) const;

    torch::Tensor kernel_; // [out, in, k]; on the CPU tap-major [k, out, in]
    torch::Tensor bias_;
    int64_t dilation_;
    int64_t padding_;
    bool tap_major_;
};

} // namespace timbre::freevc
