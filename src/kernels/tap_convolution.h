// Convolutions prepared once per signal, each computed on the CPU by the
// method measured faster for its shape (bench/convolutions): the framework's
// convolution or one matrix product per kernel tap. Off the CPU they are the
// framework's.
#pragma once

#include <torch/types.h>

#include <cstdint>

namespace timbre::kernels {

// Both give the same result up to float rounding.
enum class ConvolutionMethod {
    framework, // torch::conv1d / torch::conv_transpose1d
    taps,      // one matrix product per kernel tap, straight from views of the unpadded input
    phases,    // transposed only: every output phase's taps stacked into one convolution of the input
};

// "framework", "taps" or "phases", as the bench and the tests name them.
const char* method_name(ConvolutionMethod method);

// The rule measured in bench/convolutions, for the current intra-op thread
// count (at::get_num_threads) and the libtorch built against.
ConvolutionMethod same_length_method(int64_t out_channels);
ConvolutionMethod transposed_method(int64_t kernel, int64_t stride);
// The same for kernels of `type`: bfloat16 kernels take one convolution each.
ConvolutionMethod same_length_method(int64_t out_channels, torch::ScalarType type);
ConvolutionMethod transposed_method(int64_t kernel, int64_t stride, torch::ScalarType type);

// Stride 1, odd kernel, padding (k - 1) * dilation / 2: the length is kept.
class SameLengthConvolution {
public:
    // kernel [out, in, k], bias [out] or undefined; the method by the rule
    // above. A kernel of another type than the input (bfloat16) sets the
    // product's type; the result has the input's.
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation);
    SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation, ConvolutionMethod method);

    // x [B, in, L] -> [B, out, L], a new tensor; x may be a view.
    torch::Tensor operator()(const torch::Tensor& x) const;

    ConvolutionMethod method() const { return method_; }

    // True for a bfloat16 kernel; then bfloat16_product(x) is the result in
    // bfloat16 (time-major), for x float or bfloat16.
    bool bfloat16() const { return kernel_.scalar_type() == torch::kBFloat16; }
    torch::Tensor bfloat16_product(const torch::Tensor& x) const;

private:
    ConvolutionMethod method_;
    torch::Tensor kernel_; // [out, in, k]; by taps [k, out, in]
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
    // kernel [in, out, k], bias [out] or undefined; the method and the types
    // as for SameLengthConvolution.
    TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride, int64_t padding);
    TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride, int64_t padding,
                          ConvolutionMethod method);

    // x [B, in, L] -> [B, out, (L - 1) * stride - 2 * padding + k], a new tensor.
    torch::Tensor operator()(const torch::Tensor& x) const;

    ConvolutionMethod method() const { return method_; }

private:
    torch::Tensor by_phases(const torch::Tensor& x, int64_t out_length) const;

    ConvolutionMethod method_;
    torch::Tensor kernel_; // [in, out, k]; by taps [k, out, in]; by phases [u * out, in, ceil(k / u)]
    torch::Tensor bias_;   // by phases [u * out], the bias once per phase
    int64_t in_channels_;
    int64_t out_channels_;
    int64_t stride_;
    int64_t padding_;
    int64_t kernel_size_;
};

} // namespace timbre::kernels
