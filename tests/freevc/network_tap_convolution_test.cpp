// Every method a convolution can be computed by, against the framework's
// convolutions.
#include "kernels/tap_convolution.h"

#include "support/test_support.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <tuple>
#include <utility>

namespace timbre::freevc {
namespace {

using test::relative_l2;

struct ConvCase {
    const char* name;
    int64_t batch;
    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel;
    int64_t dilation;
    int64_t length;
    int64_t offset; // > 0: the input is a view starting this far into a longer signal
    // Kept last and defaulted so that most cases can leave it out; a false here makes the tests
    // pass an undefined tensor as the bias.
    bool bias = true;
};

const auto kMethods = ::testing::Values(timbre::kernels::ConvolutionMethod::framework, timbre::kernels::ConvolutionMethod::taps);
// The phases method is listed for transposed convolutions alone, so each upsampling shape runs
// three times and each same-length shape twice.
const auto kTransposedMethods =
    ::testing::Values(timbre::kernels::ConvolutionMethod::framework, timbre::kernels::ConvolutionMethod::taps, timbre::kernels::ConvolutionMethod::phases);

torch::Tensor input_of(const ConvCase& c) {
    // The signal has offset extra samples on both sides. With length 200 and offset 37 it is 274
    // long and the view covers samples 37 to 236, so neighbouring channels lie 274 samples apart
    // rather than 200. A kernel that assumed tightly packed rows would read the wrong data, and
    // one that read past the edge would meet random values instead of zeros.
    const auto signal = torch::randn({c.batch, c.in_channels, c.length + 2 * c.offset});
    return signal.narrow(2, c.offset, c.length);
}

class SameLengthConvolutionCases : public ::testing::TestWithParam<std::tuple<ConvCase, timbre::kernels::ConvolutionMethod>> {};

TEST_P(SameLengthConvolutionCases, EqualsTheZeroPaddedConvolution) {
    const auto& [c, method] = GetParam();
    torch::manual_seed(70);
    torch::NoGradGuard no_grad;
    const auto kernel = torch::randn({c.out_channels, c.in_channels, c.kernel});
    // An undefined tensor stands for no bias, both for the framework call and for the class under
    // test.
    const auto bias = c.bias ? torch::randn({c.out_channels}) : torch::Tensor();
    const auto x = input_of(c);
    // Half of the kernel's reach on each side, which keeps the length when the kernel is odd.
    // Kernel 11 with dilation 5 gives 25; on the 7-sample case only the centre tap and its two
    // neighbours, at distance 5, ever touch the input, and the other eight fall wholly in the
    // padding.
    const int64_t padding = (c.kernel - 1) * c.dilation / 2;

    const auto expected = torch::conv1d(x, kernel, bias, 1, padding, c.dilation);
    const timbre::kernels::SameLengthConvolution conv(kernel, bias, c.dilation, method);
    // Without this check a fallback to another method would go unnoticed, since the numbers would
    // still agree.
    ASSERT_EQ(conv.method(), method);
    const auto actual = conv(x);
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_LE(relative_l2(actual, expected), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SameLengthConvolutionCases,
    ::testing::Combine(::testing::Values(ConvCase{"residual_32_channels", 1, 32, 32, 3, 1, 1000, 0},
                                         ConvCase{"dilated_two_items", 2, 8, 16, 7, 3, 50, 0},
                                         ConvCase{"view_of_a_tile", 1, 6, 6, 11, 5, 200, 37},
                                         ConvCase{"shorter_than_the_outer_taps", 1, 4, 4, 11, 5, 7, 0},
                                         ConvCase{"one_sample", 2, 4, 3, 11, 5, 1, 0},
                                         ConvCase{"single_tap", 1, 5, 5, 1, 1, 9, 3},
                                         ConvCase{"no_bias_one_output_channel", 1, 32, 1, 7, 1, 300, 0, false}),
                       kMethods),
    [](const auto& info) {
        // Test names must be unique within the suite, so the method is appended to tell apart the
        // runs of one shape.
        return std::string(std::get<0>(info.param).name) + "_" + timbre::kernels::method_name(std::get<1>(info.param));
    });

struct UpsamplingCase {
    ConvCase conv; // dilation unused
    int64_t stride;
    int64_t padding;
};

class TransposedConvolutionCases
    : public ::testing::TestWithParam<std::tuple<UpsamplingCase, timbre::kernels::ConvolutionMethod>> {};

TEST_P(TransposedConvolutionCases, EqualsTheFrameworksTransposedConvolution) {
    const auto& [upsampling, method] = GetParam();
    const ConvCase& c = upsampling.conv;
    const int64_t stride = upsampling.stride;
    const int64_t padding = upsampling.padding;
    torch::manual_seed(71);
    torch::NoGradGuard no_grad;
    // Input channels come first here, the reverse of the layout in the same-length test; the bias
    // still has one entry per output channel.
    const auto kernel = torch::randn({c.in_channels, c.out_channels, c.kernel});
    const auto bias = c.bias ? torch::randn({c.out_channels}) : torch::Tensor();
    const auto x = input_of(c);

    const auto expected = torch::conv_transpose1d(x, kernel, bias, stride, padding);
    const timbre::kernels::TransposedConvolution conv(kernel, bias, stride, padding, method);
    ASSERT_EQ(conv.method(), method);
    const auto actual = conv(x);
    // The expected length is (length - 1) * stride - 2 * padding + kernel. For rate_10 that is 390
    // - 6 + 16 = 400, ten samples for each input sample; for padding_beyond_stride it is 38 - 6 +
    // 9 = 41, which is not a multiple of the stride.
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_LE(relative_l2(actual, expected), 1e-6);
}

// The generator's four stages, then the corners: padding beyond the stride,
// a kernel shorter than the stride (phases with no tap hold the bias alone),
// one input sample, two items of a view.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TransposedConvolutionCases,
    ::testing::Combine(::testing::Values(UpsamplingCase{{"rate_10", 1, 16, 8, 16, 1, 40, 0}, 10, 3},
                                         UpsamplingCase{{"rate_6", 1, 8, 4, 16, 1, 60, 0}, 6, 5},
                                         UpsamplingCase{{"rate_4", 1, 8, 4, 4, 1, 100, 0}, 4, 0},
                                         UpsamplingCase{{"rate_2", 1, 8, 4, 4, 1, 100, 0}, 2, 1},
                                         UpsamplingCase{{"padding_beyond_stride", 1, 3, 5, 9, 1, 20, 0}, 2, 3},
                                         UpsamplingCase{{"kernel_shorter_than_stride", 1, 3, 2, 2, 1, 15, 0}, 3, 0},
                                         UpsamplingCase{{"one_sample_no_bias", 1, 4, 4, 16, 1, 1, 0, false}, 10, 3},
                                         UpsamplingCase{{"two_items_of_a_view", 2, 4, 6, 5, 1, 30, 11}, 3, 1}),
                       kTransposedMethods),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).conv.name) + "_" + timbre::kernels::method_name(std::get<1>(info.param));
    });

// The generator's kinds of convolution, each built by the rule at the thread
// counts it was measured at: whatever it picks equals the framework's result.
TEST(ConvolutionRule, ItsChoiceAtEachThreadCountEqualsTheFrameworksConvolution) {
    torch::manual_seed(72);
    torch::NoGradGuard no_grad;
    // The thread count is a process-wide setting, so it is saved here and put back at the end for
    // the tests that run later. The checks in between are EXPECTs because a failing ASSERT would
    // return before the restore.
    const int threads_before = at::get_num_threads();
    for (const int threads : {1, 4, 15}) {
        at::set_num_threads(threads);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        for (const int64_t out_channels : {1, 8}) {
            const auto kernel = torch::randn({out_channels, 8, 7});
            const auto bias = torch::randn({out_channels});
            const auto x = torch::randn({1, 8, 120});
            // No method is passed, so the constructor chooses one. It has to be built inside the
            // loop, after the thread count is set, for the choice to be made at that count.
            const timbre::kernels::SameLengthConvolution conv(kernel, bias, 3);
            EXPECT_EQ(conv.method(), timbre::kernels::same_length_method(out_channels));
            // The literal 9 is the same-length padding for kernel 7 and dilation 3: (7 - 1) * 3 /
            // 2.
            EXPECT_LE(relative_l2(conv(x), torch::conv1d(x, kernel, bias, 1, 9, 3)), 1e-6);
        }
        for (const auto& [kernel_size, stride] : {std::pair<int64_t, int64_t>{16, 10}, {4, 4}, {4, 2}}) {
            const auto kernel = torch::randn({8, 4, kernel_size});
            const auto bias = torch::randn({4});
            const auto x = torch::randn({1, 8, 30});
            // With this padding the output is exactly stride times the input. The three pairs give
            // 3, 0 and 1, so 30 samples become 300, 120 and 60.
            const int64_t padding = (kernel_size - stride) / 2;
            const timbre::kernels::TransposedConvolution up(kernel, bias, stride, padding);
            EXPECT_EQ(up.method(), timbre::kernels::transposed_method(kernel_size, stride));
            EXPECT_LE(relative_l2(up(x), torch::conv_transpose1d(x, kernel, bias, stride, padding)), 1e-6);
        }
    }
    at::set_num_threads(threads_before);
}

// Parameterised by method so that a bad shape is rejected whichever way the result would be
// computed.
class ConvolutionRefusals : public ::testing::TestWithParam<timbre::kernels::ConvolutionMethod> {};

TEST_P(ConvolutionRefusals, InputsOfTheWrongShapeAreRefused) {
    torch::NoGradGuard no_grad;
    const timbre::kernels::TransposedConvolution up(torch::ones({3, 2, 4}), torch::zeros({2}), 2, 1, GetParam());
    // The kernel's leading size is 3, so an input with 2 channels does not fit, even though 2 is
    // its number of output channels.
    EXPECT_THROW(up(torch::ones({1, 2, 5})), c10::Error);
    // The channels match here, but the padding trims more than the kernel produces: one sample
    // gives 0 * 1 - 2 * 3 + 2 = -4 output samples. Construction and call are in one expression, so
    // the refusal may come from either.
    EXPECT_THROW(
        timbre::kernels::TransposedConvolution(torch::ones({3, 2, 2}), torch::Tensor(), 1, 3, GetParam())(torch::ones({1, 3, 1})),
        c10::Error);
}

TEST_P(ConvolutionRefusals, EvenKernelsAndWrongChannelsAreRefused) {
    torch::NoGradGuard no_grad;
    // Kernel 4 with dilation 1 needs 3 samples of padding in total, which cannot be split equally
    // between the two sides. The refusal comes from the constructor, before any input is seen.
    EXPECT_THROW(timbre::kernels::SameLengthConvolution(torch::ones({2, 2, 4}), torch::zeros({2}), 1, GetParam()), c10::Error);
    const timbre::kernels::SameLengthConvolution conv(torch::ones({2, 3, 3}), torch::zeros({2}), 1, GetParam());
    EXPECT_THROW(conv(torch::ones({1, 2, 5})), c10::Error);
    // This input has two dimensions, without the batch dimension that the operator requires.
    EXPECT_THROW(conv(torch::ones({2, 5})), c10::Error);
}

INSTANTIATE_TEST_SUITE_P(Methods, ConvolutionRefusals, kMethods,
                         [](const auto& info) { return timbre::kernels::method_name(info.param); });

} // namespace
} // namespace timbre::freevc
