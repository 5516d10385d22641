// Which method computes a convolution faster, as measured by
// bench/convolutions (its README holds the table) over the shapes of a 10 s
// conversion at 1, 4 and 15 threads on libtorch 1.13 (OpenBLAS) and 2.16
// (MKL). Above 4 threads the framework's single call won everywhere it was
// measured against the tap products' many small parallel products.
#include "freevc/tap_convolution.h"

#include <ATen/Parallel.h>
#include <torch/version.h>

namespace timbre::freevc {
namespace {

constexpr bool kLibtorch2 = TORCH_VERSION_MAJOR >= 2;
constexpr int kMostThreadsForTaps = 4;

ConvolutionMethod by_taps_if(bool taps) { return taps ? ConvolutionMethod::taps : ConvolutionMethod::framework; }

} // namespace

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

} // namespace timbre::freevc
