// Both ways of computing a waveform-encoder layer against the framework's
// convolution on the usual channel-major layout.
#include "wavlm/feature_extractor.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <tuple>

namespace timbre::wavlm {
namespace {

// One layer shape. The output channels are fixed at 16 in the test, and there is no padding.
struct LayerCase {
    const char* name;
    int64_t batch;
    int64_t in_channels;
    int64_t kernel;
    int64_t stride;
    int64_t steps;
};

class WaveformConvolutionCases : public ::testing::TestWithParam<std::tuple<LayerCase, WaveformConvolution>> {};

// In the waveform_layer case, 403 steps give (403 - 10) / 5 + 1 = 79 windows in whole numbers. The
// last window ends at step 399, so both methods must ignore the final 3 steps.
TEST_P(WaveformConvolutionCases, EqualsTheFrameworksConvolution) {
    const auto& [c, method] = GetParam();
    torch::manual_seed(80);
    torch::NoGradGuard no_grad;
    const auto weight = torch::randn({16, c.in_channels, c.kernel});
    const auto x = torch::randn({c.batch, c.steps, c.in_channels});
    const auto expected = torch::conv1d(x.transpose(1, 2), weight, {}, c.stride).transpose(1, 2);
    const auto actual = convolve_time_major(x, weight, c.stride, method);
    ASSERT_EQ(actual.sizes(), expected.sizes());
    // Both methods must return dense time-major memory, although the expected value is a
    // transposed view.
    EXPECT_TRUE(actual.is_contiguous());
    EXPECT_LE(test::relative_l2(actual, expected), 1e-6);
}

// The encoder's layer shapes (fewer output channels), steps that leave a
// remainder past the last window, and a single window.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WaveformConvolutionCases,
    ::testing::Combine(::testing::Values(LayerCase{"waveform_layer", 1, 1, 10, 5, 403},
                                         LayerCase{"kernel_3_two_items", 2, 24, 3, 2, 101},
                                         LayerCase{"kernel_2", 1, 24, 2, 2, 64},
                                         LayerCase{"one_window", 2, 8, 3, 2, 3}),
                       ::testing::Values(WaveformConvolution::framework, WaveformConvolution::strided_products)),
    [](const auto& info) {
        // The method is part of the name because gtest refuses duplicate names within a suite.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == WaveformConvolution::framework ? "_framework" : "_strided_products");
    });

// Both methods must refuse the same inputs: 2 channels for a weight that takes 3, then 2 steps for
// a kernel of 3, then a transposed view whose shape [1, 10, 3] is right but whose memory is not
// dense.
TEST(WaveformConvolution, InputsOfTheWrongShapeAreRefused) {
    torch::NoGradGuard no_grad;
    const auto weight = torch::ones({4, 3, 3});
    for (const auto method : {WaveformConvolution::framework, WaveformConvolution::strided_products}) {
        EXPECT_THROW(convolve_time_major(torch::ones({1, 10, 2}), weight, 2, method), c10::Error);
        EXPECT_THROW(convolve_time_major(torch::ones({1, 2, 3}), weight, 2, method), c10::Error);
        EXPECT_THROW(convolve_time_major(torch::ones({1, 3, 10}).transpose(1, 2), weight, 2, method), c10::Error);
    }
}

} // namespace
} // namespace timbre::wavlm
