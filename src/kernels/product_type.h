// Products in the weights' type: a network loaded for bfloat16 products keeps
// its convolution weights in bfloat16 and everything between them in float.
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/types.h>

namespace timbre::kernels {

// The stride-1 convolution of x [B, C_in, L] (float) with a bfloat16 kernel
// [C_out, C_in, k] and bias [C_out] (either type, or undefined), zero
// `padding` on both ends -> float [B, C_out, L_out]. On the CPU it runs as one
// oneDNN convolution on a channels-last bfloat16 copy of x (made in the same
// pass as the conversion), the layout in which oneDNN's bfloat16 convolutions
// are fastest (on libtorch 1.13 a long x as a batch of windows, below), and
// the result keeps that layout: time-major, each step's channels adjacent.
// Its float32 sums are rounded once, to bfloat16.
torch::Tensor bfloat16_convolution(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                                   int64_t padding, int64_t dilation);

// The same with x float or bfloat16 and the result in bfloat16, time-major:
// for a caller whose next step reads bfloat16 anyway.
torch::Tensor bfloat16_product(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                               int64_t padding, int64_t dilation);

// bfloat16_product on the CPU computed as a batch of windows of `window`
// output steps each (the last one cut short), every window with the input
// steps that its outputs read; the same values up to the order of
// summation, time-major (with B > 1 each signal's steps are followed by its
// last window's cut-off excess, so the tensor is not dense).
torch::Tensor bfloat16_product_in_windows(const torch::Tensor& x, const torch::Tensor& kernel,
                                          const torch::Tensor& bias, int64_t padding, int64_t dilation, int64_t window);

// kernel [C_out, C_in, k] as bfloat16, in the layout the products above read
// best: on libtorch 1.13 each tap's input channels adjacent, which its
// convolution would otherwise copy the kernel into on every call.
torch::Tensor bfloat16_kernel(const torch::Tensor& kernel);

// conv(x), by bfloat16_convolution when the weights are bfloat16.
torch::Tensor convolve(torch::nn::Conv1dImpl& conv, const torch::Tensor& x);

} // namespace timbre::kernels
