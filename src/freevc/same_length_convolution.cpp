#include "freevc/same_length_convolution.h"

#include <torch/torch.h>

#include <algorithm>
#include <utility>

namespace timbre::freevc {

SameLengthConvolution::SameLengthConvolution(const torch::Tensor& kernel, torch::Tensor bias, int64_t dilation)
    : bias_(std::move(bias)),
      dilation_(dilation),
      padding_((kernel.size(2) - 1) * dilation / 2),
      tap_major_(kernel.device().is_cpu()) {
    TORCH_CHECK(kernel.size(2) % 2 == 1, "same-length convolution: kernel of even size ", kernel.size(2));
    // On the CPU, one matrix product per tap beats the framework's
    // convolution at the residual blocks' 32-256 channels (up to 2.5x at 32,
    // where the convolution kernels run far below the machine's peak).
    kernel_ = tap_major_ ? kernel.permute({2, 0, 1}).contiguous() : kernel;
}

torch::Tensor SameLengthConvolution::operator()(const torch::Tensor& x) const {
    if (tap_major_) {
        return by_taps(x);
    }
    const int64_t stride[] = {1};
    const int64_t padding[] = {padding_};
    const int64_t dilation[] = {dilation_};
    return torch::conv1d(x, kernel_, bias_, stride, padding, dilation, /*groups=*/1);
}

torch::Tensor SameLengthConvolution::by_taps(const torch::Tensor& x) const {
    // out[:, t] = bias + sum over taps j of W_j x[:, t + j d - padding], where
    // x is zero outside [0, L): each tap is one product over the output
    // columns whose input lies inside the signal, so nothing is padded or
    // unfolded. The centre tap reads x[:, t] itself and covers every column.
    TORCH_CHECK(x.dim() == 3 && x.size(1) == kernel_.size(2), "same-length convolution: input of shape ", x.sizes(),
                " for a kernel of ", kernel_.size(2), " input channels");
    const int64_t taps = kernel_.size(0);
    const int64_t centre = taps / 2;
    const int64_t length = x.size(2);
    torch::Tensor out = torch::empty({x.size(0), kernel_.size(1), length}, x.options());
    const torch::Tensor bias_column = bias_.unsqueeze(1);
    for (int64_t b = 0; b < x.size(0); ++b) {
        const torch::Tensor input = x.select(0, b);
        torch::Tensor output = out.select(0, b);
        torch::addmm_out(output, bias_column, kernel_.select(0, centre), input);
        for (int64_t j = 0; j < taps; ++j) {
            const int64_t shift = j * dilation_ - padding_;
            const int64_t first = std::max<int64_t>(0, -shift);
            const int64_t last = std::min(length, length - shift);
            if (j == centre || last <= first) {
                continue;
            }
            output.narrow(1, first, last - first)
                .addmm_(kernel_.select(0, j), input.narrow(1, first + shift, last - first));
        }
    }
    return out;
}

} // namespace timbre::freevc
