#include "kernels/tap_convolution.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>
#include <torch/version.h>

#include "kernels/product_type.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace timbre::kernels {
namespace {

constexpr bool kLibtorch2 = TORCH_VERSION_MAJOR >= 2;
constexpr int kMostThreadsForTaps = 4;

ConvolutionMethod by_taps_if(bool taps) { return taps ? ConvolutionMethod::taps : ConvolutionMethod::framework; }

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

void check_input(const torch::Tensor& x, int64_t in_channels, const char* what) {
    TORCH_CHECK(x.dim() == 3 && x.size(1) == in_channels, what, ": input of shape ", x.sizes(), " for a kernel of ",
                in_channels, " input channels");
}

// A [.., channels, length] tensor holding the bias in every column (zeros without one).
torch::Tensor filled_with_bias(const torch::Tensor& bias, torch::IntArrayRef shape,
                               const torch::TensorOptions& options) {
    torch::Tensor out = torch::empty(shape, options);
    if (!bias.defined()) {
        return out.zero_();
    }
    std::vector<int64_t> column(shape.size(), 1);
    column[shape.size() - 2] = bias.size(0);
    return out.copy_(bias.view(column).expand(shape));
}

// out [out, N] += weight [out, in] x[:, t + shift] for every column t whose
// input column lies inside x [in, L]; x is zero beyond its ends. One matrix
// product on views: nothing is padded or unfolded.
void add_shifted_product(const torch::Tensor& out, const torch::Tensor& weight, const torch::Tensor& x, int64_t shift) {
    const int64_t first = std::max<int64_t>(0, -shift);
    const int64_t last = std::min(out.size(1), x.size(1) - shift);
    if (last > first) {
        out.narrow(1, first, last - first).addmm_(weight, x.narrow(1, first + shift, last - first));
    }
}

} // namespace

const char* method_name(ConvolutionMethod method) {
    switch (method) {
    case ConvolutionMethod::framework:
        return "framework";
    case ConvolutionMethod::taps:
        return "taps";
    case ConvolutionMethod::phases:
        return "phases";
    }
    return "unknown";
}

SameLengthConvolution::SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation)
    : SameLengthConvolution(kernel, std::move(bias), dilation,
                            kernel.device().is_cpu() ? same_length_method(kernel.size(0), kernel.scalar_type())
                                                     : ConvolutionMethod::framework) {}

SameLengthConvolution::SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation,
                                             ConvolutionMethod method)
    : method_(method), bias_(bias.defined() ? bias.to(kernel.scalar_type()) : std::move(bias)),
      in_channels_(kernel.size(1)), out_channels_(kernel.size(0)), kernel_size_(kernel.size(2)), dilation_(dilation),
      padding_((kernel.size(2) - 1) * dilation / 2) {
    TORCH_CHECK(kernel_size_ % 2 == 1, "same-length convolution: kernel of even size ", kernel_size_);
    kernel_ = method_ == ConvolutionMethod::taps ? kernel.permute({2, 0, 1}).contiguous() : kernel;
}

torch::Tensor SameLengthConvolution::operator()(const torch::Tensor& x) const {
    check_input(x, in_channels_, "same-length convolution");
    if (method_ == ConvolutionMethod::framework && kernel_.scalar_type() == torch::kBFloat16 &&
        x.scalar_type() == torch::kFloat) {
        return bfloat16_convolution(x, kernel_, bias_, padding_, dilation_);
    }
    if (x.scalar_type() != kernel_.scalar_type()) {
        return (*this)(x.to(kernel_.scalar_type())).to(x.scalar_type());
    }
    if (method_ == ConvolutionMethod::framework) {
        const int64_t stride[] = {1};
        const int64_t padding[] = {padding_};
        const int64_t dilation[] = {dilation_};
        return torch::conv1d(x, kernel_, bias_, stride, padding, dilation, /*groups=*/1);
    }
    // out[:, t] = bias + sum over taps j of W_j x[:, t + j d - padding].
    const torch::Tensor out = filled_with_bias(bias_, {x.size(0), out_channels_, x.size(2)}, x.options());
    for (int64_t b = 0; b < x.size(0); ++b) {
        for (int64_t j = 0; j < kernel_size_; ++j) {
            add_shifted_product(out.select(0, b), kernel_.select(0, j), x.select(0, b), j * dilation_ - padding_);
        }
    }
    return out;
}

torch::Tensor SameLengthConvolution::bfloat16_product(const torch::Tensor& x) const {
    check_input(x, in_channels_, "same-length convolution");
    TORCH_CHECK(bfloat16(), "same-length convolution: a float kernel has no bfloat16 product");
    return kernels::bfloat16_product(x, kernel_, bias_, padding_, dilation_);
}

TransposedConvolution::TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride,
                                             int64_t padding)
    : TransposedConvolution(kernel, std::move(bias), stride, padding,
                            kernel.device().is_cpu() ? transposed_method(kernel.size(2), stride, kernel.scalar_type())
                                                     : ConvolutionMethod::framework) {}

TransposedConvolution::TransposedConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t stride,
                                             int64_t padding, ConvolutionMethod method)
    : method_(method), bias_(bias.defined() ? bias.to(kernel.scalar_type()) : std::move(bias)),
      in_channels_(kernel.size(0)), out_channels_(kernel.size(1)), stride_(stride), padding_(padding),
      kernel_size_(kernel.size(2)) {
    if (method_ == ConvolutionMethod::taps) {
        kernel_ = kernel.permute({2, 1, 0}).contiguous();
    } else if (method_ == ConvolutionMethod::phases) {
        // Output t = q u + r - padding of phase r takes taps j = r + m u from
        // inputs q - m. As one convolution over inputs q - (M - 1) + s, its
        // output channel (r, o) weighs input channel c at step s by
        // kernel[c][o][r + (M - 1 - s) u], zero past the kernel's end.
        const int64_t taps = (kernel_size_ + stride_ - 1) / stride_;
        kernel_ = torch::zeros({stride_, out_channels_, in_channels_, taps}, kernel.options());
        for (int64_t r = 0; r < stride_; ++r) {
            for (int64_t s = 0; s < taps; ++s) {
                const int64_t j = r + (taps - 1 - s) * stride_;
                if (j < kernel_size_) {
                    kernel_[r].select(2, s).copy_(kernel.select(2, j).t());
                }
            }
        }
        kernel_ = kernel_.view({stride_ * out_channels_, in_channels_, taps});
        if (bias_.defined()) {
            bias_ = bias_.repeat({stride_});
        }
    } else {
        kernel_ = kernel;
    }
}

torch::Tensor TransposedConvolution::operator()(const torch::Tensor& x) const {
    check_input(x, in_channels_, "transposed convolution");
    if (x.scalar_type() != kernel_.scalar_type() && method_ != ConvolutionMethod::phases) {
        return (*this)(x.to(kernel_.scalar_type())).to(x.scalar_type());
    }
    const int64_t out_length = (x.size(2) - 1) * stride_ - 2 * padding_ + kernel_size_;
    TORCH_CHECK(out_length > 0, "transposed convolution: ", x.size(2), " input samples give no output");
    if (method_ == ConvolutionMethod::framework) {
        const int64_t stride[] = {stride_};
        const int64_t padding[] = {padding_};
        const int64_t output_padding[] = {0};
        const int64_t dilation[] = {1};
        return torch::conv_transpose1d(x, kernel_, bias_, stride, padding, output_padding, /*groups=*/1, dilation);
    }
    if (method_ == ConvolutionMethod::phases) {
        return by_phases(x, out_length);
    }
    // Input i and tap j reach output t = i u + j - padding. The outputs of
    // one phase r = (t + padding) mod u, at q = (t + padding) div u, take taps
    // j = r + m u only, from inputs q - m: a convolution of the input per
    // phase, whose result fills every u-th output column.
    const torch::Tensor out = torch::empty({x.size(0), out_channels_, out_length}, x.options());
    for (int64_t b = 0; b < x.size(0); ++b) {
        for (int64_t phase = 0; phase < stride_; ++phase) {
            const int64_t q_first = -floor_div(phase - padding_, stride_);
            const int64_t q_last = floor_div(out_length - 1 + padding_ - phase, stride_);
            if (q_last < q_first) {
                continue;
            }
            const int64_t count = q_last - q_first + 1;
            const torch::Tensor columns = filled_with_bias(bias_, {out_channels_, count}, x.options());
            for (int64_t j = phase; j < kernel_size_; j += stride_) {
                add_shifted_product(columns, kernel_.select(0, j), x.select(0, b), q_first - (j - phase) / stride_);
            }
            const int64_t t_first = q_first * stride_ + phase - padding_;
            out.select(0, b).slice(1, t_first, t_first + (count - 1) * stride_ + 1, stride_).copy_(columns);
        }
    }
    return out;
}

torch::Tensor TransposedConvolution::by_phases(const torch::Tensor& x, int64_t out_length) const {
    // The outputs t in [0, out_length) lie at q from q_first to q_last, which
    // read inputs from q_first - (M - 1) to q_last: beyond [0, L) they are the
    // zeros of a symmetric padding, whose surplus output columns are dropped.
    const int64_t taps = kernel_.size(2);
    const int64_t length = x.size(2);
    const int64_t q_first = padding_ / stride_;
    const int64_t q_last = (out_length - 1 + padding_) / stride_;
    const int64_t pad = std::max<int64_t>({0, taps - 1 - q_first, q_last - (length - 1)});
    const int64_t conv_padding[] = {pad};
    const torch::Tensor all_phases = x.scalar_type() == kernel_.scalar_type()
                                         ? torch::conv1d(x, kernel_, bias_, /*stride=*/1, conv_padding)
                                         : bfloat16_convolution(x, kernel_, bias_, pad, 1);
    const torch::Tensor phases = all_phases.narrow(2, q_first - (taps - 1) + pad, q_last - q_first + 1);
    // [B, u * out, Q] -> [B, out, Q, u] -> [B, out, Q u]: the phases interleave.
    const int64_t batch = x.size(0);
    const int64_t steps = phases.size(2);
    const torch::Tensor interleaved = phases.view({batch, stride_, out_channels_, steps})
                                          .permute({0, 2, 3, 1})
                                          .reshape({batch, out_channels_, steps * stride_});
    return interleaved.narrow(2, padding_ - q_first * stride_, out_length);
}

// Which method computes a convolution faster, as measured by
// bench/convolutions (its README holds the table) over the shapes of a 10 s
// conversion at 1, 4 and 15 threads on libtorch 1.13 (OpenBLAS) and 2.16
// (MKL). Above 4 threads the framework's single call won everywhere it was
// measured against the tap products' many small parallel products.
ConvolutionMethod same_length_method(int64_t out_channels) {
    // With many output channels the framework's convolution takes about half
    // the tap products' time on both builds. A single output channel (the
    // output convolution) is the exception: there the tap products win on
    // 2.16, and on 1.13 from 2 to 4 threads.
    const int threads = at::get_num_threads();
    return by_taps_if(out_channels == 1 && (kLibtorch2 || (threads > 1 && threads <= kMostThreadsForTaps)));
}

ConvolutionMethod transposed_method(int64_t kernel, int64_t stride) {
    // Where phases share taps (kernel longer than the stride: the first two
    // stages), all phases as one convolution (oneDNN's) win on both builds,
    // by 1.3 to 2.5x over the tap products and the framework's transposed
    // convolution. Where the kernel equals the stride, each phase is a single
    // product and the tap products win up to 4 threads.
    if (kernel > stride) {
        return ConvolutionMethod::phases;
    }
    return by_taps_if(at::get_num_threads() <= kMostThreadsForTaps);
}

ConvolutionMethod same_length_method(int64_t out_channels, torch::ScalarType type) {
    // In bfloat16 oneDNN's convolution sums every tap in float32, where tap
    // products would round each partial sum to bfloat16.
    return type == torch::kBFloat16 ? ConvolutionMethod::framework : same_length_method(out_channels);
}

ConvolutionMethod transposed_method(int64_t kernel, int64_t stride, torch::ScalarType type) {
    // In bfloat16 the phases run as one oneDNN convolution on both builds;
    // libtorch 1.13's bfloat16 transposed convolution fails on the CPU.
    return type == torch::kBFloat16 ? ConvolutionMethod::phases : transposed_method(kernel, stride);
}

} // namespace timbre::kernels
