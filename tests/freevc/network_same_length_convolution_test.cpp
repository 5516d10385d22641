// Same-length convolution: the per-tap matrix products against the
// framework's zero-padded convolution.
#include "freevc/same_length_convolution.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>

namespace timbre::freevc {
namespace {

using test::relative_l2;

// The lengths and dilations are chosen together, since what matters is how far the taps reach
// compared with the signal.
struct ConvCase {
    const char* name;
    int64_t batch;
    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel;
    int64_t dilation;
    int64_t length;
    int64_t offset; // > 0: the input is a view starting this far into a longer signal
};

class SameLengthConvolutionCases : public ::testing::TestWithParam<ConvCase> {};

TEST_P(SameLengthConvolutionCases, EqualsTheZeroPaddedConvolution) {
    const ConvCase& c = GetParam();
    torch::manual_seed(70);
    torch::NoGradGuard no_grad;
    // The kernel layout is output channels, input channels, taps, as conv1d expects, so both
    // implementations can share one tensor.
    const auto kernel = torch::randn({c.out_channels, c.in_channels, c.kernel});
    const auto bias = torch::randn({c.out_channels});
    const auto signal = torch::randn({c.batch, c.in_channels, c.length + 2 * c.offset});
    // narrow shares storage with the longer signal. With a non-zero offset the rows are not
    // contiguous, and real samples lie just outside the view where zeros must be assumed.
    const auto x = signal.narrow(2, c.offset, c.length);
    // With 11 taps and dilation 5 this is 10 * 5 / 2 = 25 zeros per side. An odd tap count makes
    // the product even, so the division is exact.
    const int64_t padding = (c.kernel - 1) * c.dilation / 2;

    const auto expected = torch::conv1d(x, kernel, bias, 1, padding, c.dilation);
    const auto actual = SameLengthConvolution(kernel, bias, c.dilation)(x);
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_LE(relative_l2(actual, expected), 1e-6);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores. In the length 7 case the outer taps reach 25 samples away and see
// nothing but padding.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SameLengthConvolutionCases,
    ::testing::Values(ConvCase{"residual_32_channels", 1, 32, 32, 3, 1, 1000, 0},
                      ConvCase{"dilated_two_items", 2, 8, 16, 7, 3, 50, 0},
                      ConvCase{"view_of_a_tile", 1, 6, 6, 11, 5, 200, 37},
                      ConvCase{"shorter_than_the_outer_taps", 1, 4, 4, 11, 5, 7, 0},
                      ConvCase{"one_sample", 2, 4, 3, 11, 5, 1, 0},
                      ConvCase{"single_tap", 1, 5, 5, 1, 1, 9, 3}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(SameLengthConvolution, EvenKernelsAndWrongChannelsAreRefused) {
    torch::NoGradGuard no_grad;
    // Four taps would need 3 / 2 zeros per side, which is not a whole number, so construction
    // itself must fail.
    EXPECT_THROW(SameLengthConvolution(torch::ones({2, 2, 4}), torch::zeros({2}), 1), c10::Error);
    const SameLengthConvolution conv(torch::ones({2, 3, 3}), torch::zeros({2}), 1);
    // The kernel reads three input channels and this input has two. The next call has no batch
    // dimension at all.
    EXPECT_THROW(conv(torch::ones({1, 2, 5})), c10::Error);
    EXPECT_THROW(conv(torch::ones({2, 5})), c10::Error);
}

} // namespace
} // namespace timbre::freevc
