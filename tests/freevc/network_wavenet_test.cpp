// WaveNet stack and content encoder.
#include "freevc_network/posterior_encoder.h"
#include "freevc_network/wavenet.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <string>
#include <vector>

namespace timbre::freevc {
namespace {

using Shape = std::vector<int64_t>;
using test::relative_l2;
using test::tensors_identical;

// The entry must be a WNConv1dImpl, because as() yields a null pointer for another type and the
// result is dereferenced at once. The reference stays usable only while the list holds the module.
WNConv1dImpl& layer(const torch::nn::ModuleList& list, size_t i) { return *list->ptr(i)->as<WNConv1dImpl>(); }

// Copies every parameter of `from` that `to` holds under the same name.
void copy_shared_parameters(torch::nn::Module& from, torch::nn::Module& to) {
    // In-place writes to parameters that require gradients are an error while gradient mode is on.
    torch::NoGradGuard no_grad;
    auto source = from.named_parameters();
    for (auto& item : to.named_parameters()) {
        // The lookup throws when the key is absent, so from must hold every name in to. Extra
        // entries in from, such as those of cond_layer, are simply not visited. The handles share
        // storage with the module, so the copy changes to itself.
        item.value().copy_(source[item.key()]);
    }
}

void randomise_biases(torch::nn::Module& module) {
    torch::NoGradGuard no_grad;
    for (auto& item : module.named_parameters()) {
        // The length check comes first because size() is unsigned, and subtracting 4 from a
        // shorter name would wrap around. The suffix test picks up names such as in_layers.0.bias
        // and cond_layer.bias.
        if (item.key().size() >= 4 && item.key().compare(item.key().size() - 4, 4, "bias") == 0) {
            item.value().normal_(0.0, 0.3);
        }
    }
}

TEST(WaveNetTest, NoLayersGivesZerosShapedLikeTheInput) {
    torch::manual_seed(20);
    WaveNet stack(8, 0, 5, 1, 0);
    EXPECT_TRUE(stack->parameters().empty());
    const auto x = torch::randn({2, 8, 5});
    EXPECT_TRUE(tensors_identical(stack->forward(x, torch::Tensor()), torch::zeros({2, 8, 5})));
}

TEST(WaveNetTest, DilationsGrowByTheRateAndPaddingKeepsTheLength) {
    torch::manual_seed(21);
    WaveNet stack(4, 4, 3, 2, 0);
    ASSERT_EQ(stack->in_layers->size(), 4u);
    // Layer i has dilation 2^i. With kernel 3 the length-keeping padding is dilation * (3 - 1) /
    // 2, which equals the dilation, so one table serves both checks.
    const int32_t expected[] = {1, 2, 4, 8};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(layer(stack->in_layers, i).dilation(), expected[i]) << "layer " << i;
        EXPECT_EQ(layer(stack->in_layers, i).padding(), expected[i]) << "layer " << i;
        EXPECT_EQ(layer(stack->in_layers, i).kernel_size(), 3);
        EXPECT_EQ(layer(stack->res_skip_layers, i).kernel_size(), 1);
    }
    torch::NoGradGuard no_grad;
    EXPECT_EQ(stack->forward(torch::randn({1, 4, 20}), torch::Tensor()).sizes().vec(), (Shape{1, 4, 20}));
}

TEST(WaveNetTest, RateOneKernelFiveUsesPaddingTwoEverywhere) {
    torch::manual_seed(22);
    WaveNet stack(6, 3, 5, 1, 0);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(layer(stack->in_layers, i).dilation(), 1);
        // Kernel 5 at dilation 1 needs (5 - 1) * 1 / 2 = 2 samples on each side.
        EXPECT_EQ(layer(stack->in_layers, i).padding(), 2);
    }
}

TEST(WaveNetTest, LastResidualSkipLayerHasHalfWidth) {
    torch::manual_seed(23);
    WaveNet stack(192, 4, 5, 1, 256);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(layer(stack->res_skip_layers, i).weight_v.sizes().vec(), (Shape{384, 192, 1}));
    }
    EXPECT_EQ(layer(stack->res_skip_layers, 3).weight_v.sizes().vec(), (Shape{192, 192, 1}));
    EXPECT_EQ(layer(stack->res_skip_layers, 3).bias.sizes().vec(), (Shape{192}));
    // The width covers all layers at once: 2 * 192 channels for each of 4 layers is 1536.
    EXPECT_EQ(stack->cond_layer->weight_v.sizes().vec(), (Shape{1536, 256, 1}));
    // Four input layers and four residual-skip layers with three tensors each make 24, and the
    // conditioning layer adds 3.
    EXPECT_EQ(stack->parameters().size(), 27u);
}

TEST(WaveNetTest, ListsAreRegisteredBeforeTheConditioningLayer) {
    torch::manual_seed(24);
    WaveNet conditioned(4, 2, 3, 1, 3);
    WaveNet plain(4, 2, 3, 1, 0);
    const auto names = conditioned->named_parameters().keys();
    ASSERT_EQ(names.size(), 15u);
    EXPECT_EQ(names.front(), "in_layers.0.weight_g");
    // Two input layers take positions 0 to 5, so position 6 is where the second list begins.
    EXPECT_EQ(names[6], "res_skip_layers.0.weight_g");
    EXPECT_EQ(names.back(), "cond_layer.bias");
    EXPECT_TRUE(conditioned->conditioned());
    EXPECT_FALSE(plain->conditioned());
    EXPECT_EQ(plain->named_parameters().size(), 12u);
    EXPECT_EQ(plain->named_children().size(), 2u);
}

TEST(WaveNetTest, ConditionedStackWithoutGMatchesTheStackWithoutConditioning) {
    torch::manual_seed(25);
    torch::NoGradGuard no_grad;
    WaveNet conditioned(8, 3, 3, 2, 6);
    WaveNet plain(8, 3, 3, 2, 0);
    // Must come before the copy so that both stacks share the same biases. It also gives
    // cond_layer a non-zero bias, so applying that layer without g would show up as a difference.
    randomise_biases(*conditioned);
    copy_shared_parameters(*conditioned, *plain);
    const auto x = torch::randn({2, 8, 11});
    const auto expected = plain->forward(x, torch::Tensor());
    EXPECT_TRUE(tensors_identical(conditioned->forward(x, torch::Tensor()), expected));
    // With g the conditioning does take part.
    EXPECT_GT(relative_l2(conditioned->forward(x, torch::randn({2, 6, 1})), expected), 1e-3);
}

TEST(WaveNetTest, UnconditionedStackIgnoresAGivenG) {
    torch::manual_seed(26);
    torch::NoGradGuard no_grad;
    WaveNet plain(8, 3, 3, 1, 0);
    randomise_biases(*plain);
    const auto x = torch::randn({1, 8, 7});
    // The stack has no layer that could consume g, so the results must match bit for bit and not
    // merely closely.
    EXPECT_TRUE(tensors_identical(plain->forward(x, torch::randn({1, 6, 1})), plain->forward(x, torch::Tensor())));
}

TEST(WaveNetTest, LayerIReceivesItsOwnSliceOfTheConditioning) {
    torch::manual_seed(27);
    torch::NoGradGuard no_grad;
    const int64_t hidden = 4;
    const int64_t layers = 3;
    WaveNet conditioned(hidden, layers, 3, 1, 5);
    WaveNet plain(hidden, layers, 3, 1, 0);
    randomise_biases(*conditioned);
    copy_shared_parameters(*conditioned, *plain);
    // A zero magnitude makes the conditioning a constant: its bias. Adding
    // slice i of that bias to the bias of in_layers i must be the same thing.
    conditioned->cond_layer->weight_g.zero_();
    const auto cond_bias = conditioned->cond_layer->bias;
    for (int64_t i = 0; i < layers; ++i) {
        // With hidden = 4 each slice is 8 channels wide: layer 0 takes 0 to 7, layer 1 takes 8 to
        // 15 and layer 2 takes 16 to 23. Handing a layer the wrong slice would break the equality
        // below.
        layer(plain->in_layers, i).bias.add_(cond_bias.narrow(0, 2 * hidden * i, 2 * hidden));
    }
    const auto x = torch::randn({1, hidden, 9});
    const auto y = conditioned->forward(x, torch::randn({1, 5, 1}));
    // A tolerance is needed because the bias is added in a different order in the two stacks,
    // which can change the rounding.
    EXPECT_LT(relative_l2(y, plain->forward(x, torch::Tensor())), 1e-6);
}

// Sets a kernel-1 convolution to the plain kernel `weights` (one input
// channel): the magnitude equals the norm, so the rebuild returns `weights`.
void set_scalar_kernel(WNConv1dImpl& conv, const std::vector<float>& weights, const std::vector<float>& biases) {
    torch::NoGradGuard no_grad;
    const auto w = torch::tensor(weights).reshape({-1, 1, 1});
    conv.weight_v.copy_(w);
    // Each output channel has a single weight, so its norm is the absolute value and the sign is
    // carried by v. For -1.5 the rebuild is 1.5 * (-1.5) / 1.5 = -1.5. A weight of zero must not
    // be passed, as its direction would be 0 / 0.
    conv.weight_g.copy_(w.abs());
    conv.bias.copy_(torch::tensor(biases));
}

TEST(WaveNetTest, GatesTheFirstHalfWithTheSecondAndSplitsResidualFromSkip) {
    torch::manual_seed(32);
    WaveNet stack(1, 2, 1, 1, 0);
    // All weights and biases are chosen to differ between the two halves, so swapping tanh with
    // sigmoid or residual with skip changes the result.
    set_scalar_kernel(layer(stack->in_layers, 0), {1.0f, 2.0f}, {0.1f, -0.2f});
    set_scalar_kernel(layer(stack->res_skip_layers, 0), {3.0f, -1.5f}, {0.0f, 0.25f});
    set_scalar_kernel(layer(stack->in_layers, 1), {-0.5f, 1.5f}, {0.3f, 0.0f});
    set_scalar_kernel(layer(stack->res_skip_layers, 1), {2.0f}, {-0.1f});

    const double x0 = 0.5;
    auto gate = [](double a, double b) { return std::tanh(a) / (1.0 + std::exp(-b)); };
    // The recurrence is worked by hand in double precision: a0 = tanh(0.6) * sigmoid(0.8), about
    // 0.371, which moves the residual to x1, about 1.612.
    const double a0 = gate(1.0 * x0 + 0.1, 2.0 * x0 - 0.2);
    const double x1 = x0 + 3.0 * a0;
    const double skip0 = -1.5 * a0 + 0.25;
    const double a1 = gate(-0.5 * x1 + 0.3, 1.5 * x1);
    // The output is the sum of the skips alone. The last layer contributes its whole output, 2 *
    // a1 - 0.1, and the residual x1 reaches the result only through a1; the total is about -1.263.
    const double expected = skip0 + 2.0 * a1 - 0.1;

    torch::NoGradGuard no_grad;
    const auto y = stack->forward(torch::full({1, 1, 3}, static_cast<float>(x0)), torch::Tensor());
    ASSERT_EQ(y.sizes().vec(), (Shape{1, 1, 3}));
    for (int64_t t = 0; t < 3; ++t) {
        // Every kernel has length 1 and the input is constant, so all three time steps must give
        // the same value.
        EXPECT_NEAR(y[0][0][t].item<double>(), expected, 1e-5);
    }
}

TEST(PosteriorEncoderTest, OneFrameGivesMeanAndLogScale) {
    torch::manual_seed(28);
    torch::NoGradGuard no_grad;
    PosteriorEncoder encoder;
    const auto [mean, log_scale] = encoder->forward(torch::randn({1, 1024, 1}));
    EXPECT_EQ(mean.sizes().vec(), (Shape{1, 192, 1}));
    EXPECT_EQ(log_scale.sizes().vec(), (Shape{1, 192, 1}));
}

TEST(PosteriorEncoderTest, MeanAndLogScaleAreTheTwoHalvesOfTheProjection) {
    torch::manual_seed(29);
    torch::NoGradGuard no_grad;
    PosteriorEncoder encoder;
    const auto x = torch::randn({1, 1024, 3});
    const auto [mean, log_scale] = encoder->forward(x);
    const auto stats = encoder->proj->forward(encoder->enc->forward(encoder->pre->forward(x), torch::Tensor()));
    EXPECT_EQ(mean.sizes().vec(), (Shape{1, 192, 3}));
    // Joining the halves in this order also fixes which is which: the mean is the first 192
    // channels and the log scale the last 192.
    EXPECT_TRUE(tensors_identical(torch::cat({mean, log_scale}, 1), stats));
}

TEST(PosteriorEncoderTest, StructureIsFixed) {
    torch::manual_seed(30);
    PosteriorEncoder encoder;
    const auto children = encoder->named_children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].key(), "pre");
    EXPECT_EQ(children[1].key(), "enc");
    EXPECT_EQ(children[2].key(), "proj");
    EXPECT_EQ(encoder->enc->in_layers->size(), 16u);
    EXPECT_FALSE(encoder->enc->conditioned());
    // Sixteen layers with two weight-normalised convolutions each give 96 tensors, and the weight
    // and bias of pre and proj add 4.
    EXPECT_EQ(encoder->parameters().size(), 100u);
}

TEST(PosteriorEncoderTest, OtherFeatureWidthFailsInTheInputConvolution) {
    torch::manual_seed(31);
    torch::NoGradGuard no_grad;
    PosteriorEncoder encoder;
    // The input convolution is built for 1024 feature channels, so a width of 768 fails there,
    // before the stack runs.
    EXPECT_THROW(encoder->forward(torch::randn({1, 768, 2})), c10::Error);
}

} // namespace
} // namespace timbre::freevc
