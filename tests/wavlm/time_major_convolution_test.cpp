// Convolutions and linear layers on time-major activations, in float (oneDNN
// on the CPU) and in double (the framework's conv1d on the channel-major
// layout), against the straightforward computation.
#include "kernels/time_major_convolution.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <tuple>

namespace timbre::wavlm {
namespace {

struct ConvolutionCase {
    const char* name;
    int64_t batch;
    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel;
    int64_t stride;
    int64_t padding;
    int64_t groups;
    int64_t steps;
    bool bias;
};

class TimeMajorConvolutionCases
    : public ::testing::TestWithParam<std::tuple<ConvolutionCase, torch::ScalarType>> {};

TEST_P(TimeMajorConvolutionCases, EqualsTheChannelMajorConvolution) {
    const auto& [c, type] = GetParam();
    torch::manual_seed(80);
    torch::NoGradGuard no_grad;
    const auto options = torch::TensorOptions().dtype(type);
    // An output channel sees in_channels / groups inputs: grouped_padded has 32 / 4 = 8, giving a
    // weight of [32, 8, 8].
    const auto weight = torch::randn({c.out_channels, c.in_channels / c.groups, c.kernel}, options);
    const auto bias = c.bias ? torch::randn({c.out_channels}, options) : torch::Tensor();
    const auto x = torch::randn({c.batch, c.steps, c.in_channels}, options);
    // conv1d wants [batch, channels, steps], so the input is transposed on the way in and the
    // result on the way out. The 1 before the groups is the dilation.
    const auto expected = torch::conv1d(x.transpose(1, 2), weight, bias, c.stride, c.padding, 1, c.groups).transpose(1, 2);
    const auto actual = timbre::kernels::time_major_convolution(x, weight, bias, c.stride, c.padding, c.groups);
    EXPECT_EQ(timbre::kernels::runs_on_onednn(x), type == torch::kFloat && at::hasMKLDNN());
    // The number of windows is (steps + 2 * padding - kernel) / stride + 1, rounded down:
    // waveform_layer gives 393 / 5 + 1 = 79 with three samples left over, one_window gives 1 and
    // grouped_padded 38. A mismatch stops the test here, before the values are compared.
    ASSERT_EQ(actual.sizes(), expected.sizes());
    // The expected tensor is a transposed view; the kernel's result must instead lie densely in
    // time-major order.
    EXPECT_TRUE(actual.is_contiguous());
    EXPECT_LE(test::relative_l2(actual, expected), 1e-6);
}

// The waveform encoder's layer shapes (fewer output channels), steps that
// leave a remainder past the last window, a single window, the positional
// convolution's form (groups, padding, an even kernel) and a one-tap kernel.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TimeMajorConvolutionCases,
    ::testing::Combine(::testing::Values(ConvolutionCase{"waveform_layer", 1, 1, 16, 10, 5, 0, 1, 403, false},
                                         ConvolutionCase{"kernel_3_two_items", 2, 24, 16, 3, 2, 0, 1, 101, false},
                                         ConvolutionCase{"kernel_2", 1, 24, 16, 2, 2, 0, 1, 64, false},
                                         ConvolutionCase{"one_window", 2, 8, 16, 3, 2, 0, 1, 3, false},
                                         ConvolutionCase{"grouped_padded", 2, 32, 32, 8, 1, 4, 4, 37, true},
                                         ConvolutionCase{"one_tap", 1, 48, 40, 1, 1, 0, 1, 29, true}),
                       ::testing::Values(torch::kFloat, torch::kDouble)),
    [](const auto& info) {
        // gtest accepts letters, digits and underscores here and needs unique names, hence the
        // suffix for the type.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == torch::kFloat ? "_float" : "_double");
    });

TEST(TimeMajorLinear, EqualsTheFrameworksLinearOnEveryLeadingShape) {
    torch::manual_seed(81);
    torch::NoGradGuard no_grad;
    const auto weight = torch::randn({24, 40});
    const auto bias = torch::randn({24});
    // The last dimension holds the 40 input features; two, three and four dimensions check that
    // the leading ones pass through unchanged.
    for (const auto& shape : {std::vector<int64_t>{7, 40}, std::vector<int64_t>{2, 5, 40}, std::vector<int64_t>{1, 1, 3, 40}}) {
        SCOPED_TRACE(std::to_string(shape.size()) + " dimensions");
        const auto x = torch::randn(shape);
        const auto expected = torch::nn::functional::linear(x, weight, bias);
        const auto actual = timbre::kernels::time_major_linear(x, weight, bias);
        ASSERT_EQ(actual.sizes(), expected.sizes());
        EXPECT_TRUE(actual.is_contiguous());
        EXPECT_LE(test::relative_l2(actual, expected), 1e-6);
    }
}

TEST(TimeMajorLinear, ReadsRowsOfAView) {
    // Frames of a longer tensor, as the feed-forward block takes them.
    torch::manual_seed(82);
    torch::NoGradGuard no_grad;
    const auto weight = torch::randn({16, 32});
    const auto whole = torch::randn({2, 20, 32});
    // Frames 3 to 11 of both items, still in the storage of the whole tensor: the second item's
    // rows start 20 * 32 values after the first's, not 9 * 32. Code that ignored the strides would
    // read row 12 of the first item as the second's first row.
    const auto part = whole.narrow(1, 3, 9);
    EXPECT_LE(test::relative_l2(timbre::kernels::time_major_linear(part, weight, {}), torch::matmul(part, weight.t())), 1e-6);
}

TEST(TimeMajorConvolution, InputsOfTheWrongShapeAreRefused) {
    torch::NoGradGuard no_grad;
    // Four output channels, three input channels, three taps. The convolution calls below break
    // one condition each: two channels instead of three, no batch dimension, and two groups, which
    // would need six input channels. The linear call has five features against a weight for three.
    const auto weight = torch::ones({4, 3, 3});
    EXPECT_THROW(timbre::kernels::time_major_convolution(torch::ones({1, 10, 2}), weight, {}, 2, 0, 1), c10::Error);
    EXPECT_THROW(timbre::kernels::time_major_convolution(torch::ones({10, 3}), weight, {}, 2, 0, 1), c10::Error);
    EXPECT_THROW(timbre::kernels::time_major_convolution(torch::ones({1, 10, 3}), weight, {}, 2, 0, 2), c10::Error);
    EXPECT_THROW(timbre::kernels::time_major_linear(torch::ones({2, 5}), torch::ones({4, 3}), {}), c10::Error);
}

} // namespace
} // namespace timbre::wavlm
