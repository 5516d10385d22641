// Convolutions and linear layers on time-major activations [B, T, C], each
// step's channels adjacent: the layout of the transformer, of the layer norms
// and of the waveform encoder. On the CPU they run as oneDNN convolutions on a
// channels-last view of x, with no layout change: on this project's machines
// (AVX-512) oneDNN multiplies at 1.7 to 2 times the BLAS rate of
// torch::addmm on both builds (bench/results.md). Elsewhere they are the
// framework's conv1d and addmm.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::kernels {

// True where the oneDNN form runs: float or bfloat16 CPU tensors of a libtorch
// with oneDNN enabled.
bool runs_on_onednn(const torch::Tensor& x);

// x [B, T, C_in] (its channel stride 1 or not), weight [C_out, C_in / groups, k],
// bias [C_out] or undefined -> [B, T_out, C_out], contiguous, T_out by the
// usual rule for `stride` and zero `padding` on both ends. A weight of
// another type than x (bfloat16) sets the product's type: x and the bias are
// converted to it, and the result back to x's type.
torch::Tensor time_major_convolution(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                                     int64_t stride, int64_t padding, int64_t groups);

// x [..., in] -> x weight^T + bias [..., out], contiguous; weight [out, in].
// A bfloat16 weight that narrows (in > out) runs as oneDNN's matrix product
// instead, which is faster there.
torch::Tensor time_major_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

} // namespace timbre::kernels
