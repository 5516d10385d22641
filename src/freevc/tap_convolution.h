// Convolutions prepared once per signal, each computed on the CPU by the
// method measured fastest for its shape (bench/convolutions): the
// framework's convolution, one matrix product per kernel tap, or the taps'
// columns and one matrix product. Off the CPU they are the framework's.
#pragma once

#include <torch/types.h>

#include <cstdint>

namespace timbre::freevc {

// All give the same result up to float rounding.
enum class ConvolutionMethod {
    framework, // torch::conv1d / torch::conv_transpose1d
    taps,      // one matrix product per kernel tap, straight from views of the unpadded input
    columns,   // same-length: the shifted inputs stacked, then one product; transposed: one
               // product of every tap, whose columns are then added into place
};

// The rule measured in bench/convolutions for the current intra-op thread
// count (at::get_num_threads) and the libtorch built against.
ConvolutionMethod same_length_method(int64_t in_channels, int64_t out_channels, int64_t kernel);
ConvolutionMethod transposed_method(int64_t in_channels, int64_t out_channels, int64_t kernel);

// Stride 1, odd kernel, padding (k - 1) * dilation / 2: the length is kept.
class SameLengthConvolution {
public:
    // kernel [out, in, k], bias [out] or undefined; the method by the rule above.
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation);
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation,
                          ConvolutionMethod method);

    // x [B, in, L] -> [B, out, L], a new tensor; x may be a view.
    torch::Tensor operator()(const torch::Tensor& x) const;

    ConvolutionMethod method() const { return method_; }

private:
    ConvolutionMethod method_;
    // [out, in, k]; by taps [k, out, in]; by columns [out, k * in]
    torch::Tensor kernel_;
    torch::Tensor bias_;
    int64_t in_channels_;
    int64_t out_channels_;
    int64_t kernel_size_;
    int64_t dilation_;
    int64_t padding_;
};

// The transposed convolution (upsampling by its stride).
class TransposedConvolution {
public:
    // kernel [in, out, k], bias [out] or undefined; the method by the rule above.
    TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride, int64_t padding);
    TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride, int64_t padding,
                          ConvolutionMethod method);

    // x [B, in, L] -> [B, out, (L - 1) * stride - 2 * padding + k], a new tensor.
    torch::Tensor operator()(const torch::Tensor& x) const;

    ConvolutionMethod method() const { return method_; }

private:
    torch::Tensor by_taps(const torch::Tensor& x, int64_t out_length) const;
    torch::Tensor by_columns(const torch::Tensor& x, int64_t out_length) const;

    ConvolutionMethod method_;
    // [in, out, k]; by taps [k, out, in]; by columns [k * out, in]
    torch::Tensor kernel_;
    torch::Tensor bias_;
    int64_t in_channels_;
    int64_t out_channels_;
    int64_t stride_;
    int64_t padding_;
    int64_t kernel_size_;
};

} // namespace timbre::freevc
