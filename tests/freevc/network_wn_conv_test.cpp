// Weight-normalised convolutions: parameter layout, kernel rebuild and the
// convolution arguments.
#include "freevc_network/wn_conv.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

namespace timbre::freevc {
namespace {

using Shape = std::vector<int64_t>;
using test::relative_l2;
using test::tensors_identical;

// Compares by position, because named_parameters lists entries in registration order: a reordered
// registration fails even when names and shapes are right. The fatal size check leaves just this
// helper, not the calling test, and keeps the loop from indexing past the end of the module's
// list.
void expect_parameters(torch::nn::Module& module, const std::vector<std::pair<std::string, Shape>>& expected) {
    const auto parameters = module.named_parameters();
    ASSERT_EQ(parameters.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parameters[i].key(), expected[i].first);
        EXPECT_EQ(parameters[i].value().sizes().vec(), expected[i].second) << expected[i].first;
        EXPECT_TRUE(parameters[i].value().requires_grad()) << expected[i].first;
    }
}

TEST(WNConv1dTest, ParametersAndOutputShape) {
    torch::manual_seed(1);
    WNConv1d conv(4, 6, 3, 1, 1, 1, 1);
    // The constructor takes input channels, output channels, kernel, stride, padding, dilation and
    // groups. The direction is {out, in / groups, kernel} = {6, 4, 3}, with one magnitude per
    // output channel.
    expect_parameters(*conv, {{"weight_g", {6, 1, 1}}, {"weight_v", {6, 4, 3}}, {"bias", {6}}});
    EXPECT_TRUE(torch::equal(conv->weight_g, torch::ones({6, 1, 1})));
    EXPECT_TRUE(torch::equal(conv->bias, torch::zeros({6})));
    EXPECT_GT(conv->weight_v.std().item<double>(), 0.5); // standard-normal draws, not a constant
    // With no submodule, the parameters sit on the module itself and their names carry no prefix.
    EXPECT_TRUE(conv->children().empty());
    // (10 + 2 * 1 - 1 * (3 - 1) - 1) / 1 + 1 = 10, so this padding keeps the length.
    EXPECT_EQ(conv->forward(torch::randn({1, 4, 10})).sizes().vec(), (Shape{1, 6, 10}));
}

TEST(WNConv1dTest, GroupedDirectionHasInputChannelsPerGroup) {
    torch::manual_seed(2);
    WNConv1d conv(8, 4, 5, 2, 2, 3, 2);
    // Two groups split the 8 inputs, so an output channel sees 8 / 2 = 4 of them.
    EXPECT_EQ(conv->weight_v.sizes().vec(), (Shape{4, 4, 5}));
    // (20 + 2 * 2 - 3 * (5 - 1) - 1) / 2 + 1 = 6
    EXPECT_EQ(conv->forward(torch::randn({2, 8, 20})).sizes().vec(), (Shape{2, 4, 6}));
}

TEST(WNConvTranspose1dTest, ParametersAndOutputShape) {
    torch::manual_seed(3);
    WNConvTranspose1d up(512, 256, 16, 10, 3);
    // A transposed kernel has its input channels first, so the 512 magnitudes belong to inputs,
    // while the bias still counts the 256 outputs.
    expect_parameters(*up, {{"weight_g", {512, 1, 1}}, {"weight_v", {512, 256, 16}}, {"bias", {256}}});
    torch::NoGradGuard no_grad;
    // (7 - 1) * 10 - 2 * 3 + 16 = 70, ten output samples per input step.
    EXPECT_EQ(up->forward(torch::randn({1, 512, 7})).sizes().vec(), (Shape{1, 256, 70}));
}

TEST(WeightNormKernelTest, AddsTheSmallConstantToTheNorm) {
    torch::manual_seed(4);
    // A direction whose norm (5e-7) is comparable with the 1e-7 term shows
    // that the term is added to the norm: 2 * [3, 4]e-7 / 6e-7.
    const auto v = torch::tensor({3e-7f, 4e-7f}).reshape({1, 1, 2});
    const auto g = torch::full({1, 1, 1}, 2.0f);
    const auto kernel = weight_norm_kernel(g, v);
    // Dividing by the bare norm would give 2 * [3, 4] / 5 = [1.2, 1.6], far outside the tolerance.
    const auto expected = torch::tensor({1.0f, 4.0f / 3.0f}).reshape({1, 1, 2});
    EXPECT_LT(relative_l2(kernel, expected), 1e-6) << kernel;
}

TEST(WeightNormKernelTest, NormRunsOverAllButTheFirstDimension) {
    torch::manual_seed(5);
    // Scaled by 10, a slice of 4 * 5 = 20 draws has a norm near 45, so the 1e-7 term shifts the
    // result by about 2e-9, well under the tolerance.
    const auto v = torch::randn({3, 4, 5}) * 10;
    const auto g = torch::rand({3, 1, 1}) + 0.5;
    const auto kernel = weight_norm_kernel(g, v);
    // Flattening to {3, 20} leaves one norm per leading index, which must come back as that
    // slice's magnitude.
    const auto slice_norms = kernel.flatten(1).norm(2, {1});
    EXPECT_LT(relative_l2(slice_norms, g.flatten()), 1e-6);
}

TEST(WNConv1dTest, ZeroDirectionSliceLeavesOnlyTheBias) {
    torch::manual_seed(6);
    WNConv1d conv(4, 6, 3, 1, 1, 1, 1);
    torch::NoGradGuard no_grad;
    // This slice has norm 0, so the divisor is the 1e-7 term alone and the kernel becomes 0 rather
    // than NaN. The guard above is needed because autograd refuses in-place changes of parameters
    // that require gradients.
    conv->weight_v[2].zero_();
    // The bias starts at zero; random values tell the bias apart from plain silence.
    conv->bias.copy_(torch::randn({6}));
    const auto y = conv->forward(torch::randn({2, 4, 9}));
    EXPECT_TRUE(torch::isfinite(y).all().item<bool>());
    EXPECT_TRUE(tensors_identical(y.select(1, 2), conv->bias[2].expand({2, 9})));
    EXPECT_GT(y.select(1, 1).std().item<double>(), 0.1); // other channels still convolve
}

TEST(WNConvTranspose1dTest, ZeroDirectionSliceIgnoresThatInputChannel) {
    torch::manual_seed(7);
    WNConvTranspose1d up(3, 2, 4, 2, 1);
    torch::NoGradGuard no_grad;
    // The first dimension is the input channel here, so the zeroed slice silences input 1 instead
    // of an output.
    up->weight_v[1].zero_();
    const auto x = torch::randn({1, 3, 5});
    auto changed = x.clone();
    // Only input channel 1 of the copy changes, so the outputs can differ only through the zeroed
    // slice.
    changed.select(1, 1).mul_(-7.0);
    EXPECT_TRUE(torch::isfinite(up->forward(x)).all().item<bool>());
    EXPECT_TRUE(tensors_identical(up->forward(changed), up->forward(x)));
}

TEST(WNConvTest, PositiveScaleOfTheDirectionChangesNothing) {
    torch::manual_seed(8);
    torch::NoGradGuard no_grad;
    WNConv1d conv(4, 6, 5, 1, 4, 2, 1);
    WNConvTranspose1d up(6, 3, 16, 6, 5);
    conv->bias.copy_(torch::randn({6}));
    const auto x = torch::randn({1, 4, 12});
    const auto conv_before = conv->forward(x);
    const auto up_before = up->forward(conv_before);
    // The factor cancels between the direction and its norm except for the 1e-7 term. Even at 0.1,
    // a norm near 0.45 keeps that error around 2e-7, below the 1e-5 allowed.
    for (const double factor : {0.1, 0.5, 7.5, 1e4}) {
        SCOPED_TRACE("factor " + std::to_string(factor));
        const auto conv_v = conv->weight_v.clone();
        const auto up_v = up->weight_v.clone();
        conv->weight_v.mul_(factor);
        up->weight_v.mul_(factor);
        EXPECT_LT(relative_l2(conv->forward(x), conv_before), 1e-5);
        EXPECT_LT(relative_l2(up->forward(conv_before), up_before), 1e-5);
        // Restores the direction so that factors don't compound: otherwise the second pass would
        // run at 0.1 * 0.5 = 0.05.
        conv->weight_v.copy_(conv_v);
        up->weight_v.copy_(up_v);
    }
}

std::vector<int64_t> one(int64_t value) { return {value}; }

TEST(WNConv1dTest, MagnitudeEqualToTheNormGivesThePlainConvolution) {
    torch::manual_seed(9);
    torch::NoGradGuard no_grad;
    struct Case { int64_t in, out, kernel, stride, padding, dilation, groups; };
    for (const Case c : {Case{4, 6, 3, 1, 1, 1, 1}, Case{6, 4, 5, 2, 3, 2, 2}, Case{3, 3, 1, 1, 0, 1, 1}}) {
        SCOPED_TRACE("kernel " + std::to_string(c.kernel) + " groups " + std::to_string(c.groups));
        WNConv1d conv(c.in, c.out, c.kernel, c.stride, c.padding, c.dilation, c.groups);
        // With g equal to the norm of v, g * v / (norm + 1e-7) is v up to rounding and the small
        // term, hence a tolerance instead of bit equality. Keeping the reduced dimensions gives
        // the {out, 1, 1} shape of weight_g.
        conv->weight_g.copy_(conv->weight_v.norm(2, {1, 2}, true));
        conv->bias.copy_(torch::randn({c.out}));
        const auto x = torch::randn({2, c.in, 17});
        const auto plain = torch::conv1d(x, conv->weight_v, conv->bias, one(c.stride), one(c.padding),
                                         one(c.dilation), c.groups);
        EXPECT_LT(relative_l2(conv->forward(x), plain), 1e-5);
    }
}

TEST(WNConvTranspose1dTest, MagnitudeEqualToTheNormGivesThePlainTransposedConvolution) {
    torch::manual_seed(10);
    torch::NoGradGuard no_grad;
    WNConvTranspose1d up(8, 4, 16, 10, 3);
    up->weight_g.copy_(up->weight_v.norm(2, {1, 2}, true));
    up->bias.copy_(torch::randn({4}));
    const auto x = torch::randn({1, 8, 6});
    const auto plain = torch::conv_transpose1d(x, up->weight_v, up->bias, one(10), one(3));
    const auto y = up->forward(x);
    // (6 - 1) * 10 - 2 * 3 + 16 = 60.
    EXPECT_EQ(y.sizes().vec(), (Shape{1, 4, 60}));
    EXPECT_LT(relative_l2(y, plain), 1e-5);
}

TEST(WNConvTest, ForwardChangesNoParameter) {
    torch::manual_seed(11);
    WNConv1d conv(2, 2, 3, 1, 1, 1, 1);
    const auto v = conv->weight_v.clone();
    conv->forward(torch::randn({1, 2, 4}));
    EXPECT_TRUE(tensors_identical(conv->weight_v, v));
    EXPECT_TRUE(torch::equal(conv->weight_g, torch::ones({2, 1, 1})));
}

TEST(WNConvTest, WrongChannelCountRaisesTheFrameworkError) {
    torch::manual_seed(12);
    WNConv1d conv(4, 6, 3, 1, 1, 1, 1);
    EXPECT_THROW(conv->forward(torch::randn({1, 5, 10})), c10::Error);
}


// Without gradients the rebuilt kernel is kept, and follows every change of
// its parameters; with gradients it is rebuilt into the graph each time.
TEST(WeightNormKernelTest, KeptKernelFollowsItsParameters) {
    torch::manual_seed(3);
    WNConv1d conv(4, 6, 3, 1, 1, 1, 1);
    torch::NoGradGuard no_gradients;
    const torch::Tensor first = conv->kernel();
    EXPECT_TRUE(tensors_identical(first, weight_norm_kernel(conv->weight_g, conv->weight_v)));
    // The same tensor object, not just equal values: the second call must not rebuild.
    EXPECT_TRUE(conv->kernel().is_same(first));

    // Flipping the sign keeps the norm but negates the kernel, so a stale one can't pass.
    conv->weight_v.mul_(-1.0);
    EXPECT_TRUE(tensors_identical(conv->kernel(), weight_norm_kernel(conv->weight_g, conv->weight_v)));
    conv->weight_g.fill_(0.5);
    EXPECT_TRUE(tensors_identical(conv->kernel(), weight_norm_kernel(conv->weight_g, conv->weight_v)));
    // A new tensor brings its own identity and version counter, so watching in-place changes of
    // the old one would not notice it.
    conv->weight_v = conv->weight_v.clone().add_(1.0); // replaced, not changed in place
    EXPECT_TRUE(tensors_identical(conv->kernel(), weight_norm_kernel(conv->weight_g, conv->weight_v)));

    WNConvTranspose1d up(4, 2, 4, 2, 1);
    const torch::Tensor up_kernel = up->kernel();
    // Doubling alone would leave the kernel nearly the same; the added 0.25 turns the direction.
    up->weight_v.mul_(2.0).add_(0.25);
    EXPECT_FALSE(tensors_identical(up->kernel(), up_kernel));
    EXPECT_TRUE(tensors_identical(up->kernel(), weight_norm_kernel(up->weight_g, up->weight_v)));
}

TEST(WeightNormKernelTest, WithGradientsTheKernelStaysInTheGraph) {
    WNConv1d conv(2, 3, 3, 1, 1, 1, 1);
    {
        torch::NoGradGuard no_gradients;
        // Fills the kept kernel without gradients first. Handing that tensor out again below would
        // cut weight_g and weight_v off from the graph, since it has no grad_fn.
        conv->kernel();
    }
    const torch::Tensor kernel = conv->kernel();
    EXPECT_TRUE(kernel.requires_grad());
    EXPECT_NE(kernel.grad_fn(), nullptr);
}

} // namespace
} // namespace timbre::freevc
