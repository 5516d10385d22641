// Residual coupling flow: invertibility, pass-through half, channel flips.
#include "freevc_network/flow.h"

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

// as() yields null for a module of another type, so the index must name a coupling layer. The list
// has no entries for the flips between layers.
ResidualCouplingLayerImpl& coupling(FlowImpl& flow, size_t i) {
    return *flow.flows->ptr(i)->as<ResidualCouplingLayerImpl>();
}

// Small random weights everywhere, biases included, so every path carries signal.
void randomise(torch::nn::Module& module) {
    torch::NoGradGuard no_grad;
    for (auto& item : module.named_parameters()) {
        // weight_g is the magnitude of a weight-normalised kernel. Drawing it from 0.5 to 1 keeps
        // it clear of zero, where the kernel would vanish and its path carry no signal.
        if (item.key().find("weight_g") != std::string::npos) {
            item.value().uniform_(0.5, 1.0);
        } else {
            item.value().normal_(0.0, 0.1);
        }
    }
}

// post is the last step before the shift, so zeroing it silences the layer whatever the
// convolutions before it compute. The bias has to go too, or a constant shift would remain.
void zero_shift(ResidualCouplingLayerImpl& layer) {
    torch::NoGradGuard no_grad;
    layer.post->weight.zero_();
    layer.post->bias.zero_();
}

TEST(FlowTest, HoldsFourCouplingLayers) {
    torch::manual_seed(40);
    Flow flow;
    ASSERT_EQ(flow->flows->size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(flow->flows->ptr(i)->as<ResidualCouplingLayerImpl>(), nullptr);
        EXPECT_EQ(coupling(*flow, i).parameters().size(), 31u);
    }
    EXPECT_EQ(coupling(*flow, 0).half_channels(), 96);
    const auto names = coupling(*flow, 0).named_parameters().keys();
    EXPECT_EQ(names.front(), "pre.weight");
    EXPECT_EQ(names[2], "enc.in_layers.0.weight_g");
    EXPECT_EQ(names[names.size() - 3], "enc.cond_layer.bias");
    EXPECT_EQ(names.back(), "post.bias");
    // Four layers of 31 parameters make 124, so the flow itself and its flips own none.
    EXPECT_EQ(flow->parameters().size(), 124u);
}

TEST(FlowTest, ForwardThenReverseReturnsTheInput) {
    torch::manual_seed(41);
    torch::NoGradGuard no_grad;
    Flow flow;
    randomise(*flow);
    for (const int64_t frames : {1, 3}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        const auto x = torch::randn({1, 192, frames});
        const auto g = torch::randn({1, 256, 1});
        const auto y = flow->forward(x, g, false);
        ASSERT_EQ(y.sizes().vec(), (Shape{1, 192, frames}));
        EXPECT_GT(relative_l2(y, x.flip({1})), 0.05); // the layers really shift
        EXPECT_LT(relative_l2(flow->forward(y, g, true), x), 1e-5);

        const auto z = flow->forward(x, g, true);
        // Four flips cancel, so a flow that shifted nothing would return x here. The distance
        // shows that the round trip below undoes real work.
        EXPECT_GT(relative_l2(z, x), 0.05);
        EXPECT_LT(relative_l2(flow->forward(z, g, false), x), 1e-5);
    }
}

TEST(FlowTest, ReverseNeedsTheSameConditioning) {
    torch::manual_seed(42);
    torch::NoGradGuard no_grad;
    Flow flow;
    randomise(*flow);
    const auto x = torch::randn({1, 192, 2});
    const auto y = flow->forward(x, torch::randn({1, 256, 1}), false);
    // The shifts depend on g. Reversing with another embedding subtracts other amounts than were
    // added, and x does not come back.
    EXPECT_GT(relative_l2(flow->forward(y, torch::randn({1, 256, 1}), true), x), 1e-3);
}

TEST(CouplingLayerTest, ZeroShiftIsTheIdentityInBothDirections) {
    torch::manual_seed(43);
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer layer;
    randomise(*layer);
    // The rest of the layer keeps its random weights, so the identity comes from post alone. Exact
    // equality also shows that a layer does not flip channels by itself.
    zero_shift(*layer);
    const auto x = torch::randn({1, 192, 3});
    const auto g = torch::randn({1, 256, 1});
    EXPECT_TRUE(tensors_identical(layer->forward(x, g, false), x));
    EXPECT_TRUE(tensors_identical(layer->forward(x, g, true), x));
}

TEST(FlowTest, FourZeroShiftLayersFlipTheChannelsBackToTheInput) {
    torch::manual_seed(44);
    torch::NoGradGuard no_grad;
    Flow flow;
    randomise(*flow);
    // With all shifts at zero only the flips remain. Each sends channel c to 191 - c, and an even
    // number of them restores the order exactly.
    for (size_t i = 0; i < 4; ++i) {
        zero_shift(coupling(*flow, i));
    }
    const auto x = torch::randn({1, 192, 2});
    const auto g = torch::randn({1, 256, 1});
    EXPECT_TRUE(tensors_identical(flow->forward(x, g, false), x));
    EXPECT_TRUE(tensors_identical(flow->forward(x, g, true), x));
}

// Only the last layer shifts, so the other three contribute only their flips:
// forward = flip(L3(flip(x))) and reverse = flip(L3^-1(flip(x))).
TEST(FlowTest, EachLayerIsFollowedByAFlipInForwardAndPrecededByOneInReverse) {
    torch::manual_seed(45);
    torch::NoGradGuard no_grad;
    Flow flow;
    randomise(*flow);
    for (size_t i = 0; i < 3; ++i) {
        zero_shift(coupling(*flow, i));
    }
    auto& last = coupling(*flow, 3);
    const auto x = torch::randn({1, 192, 3});
    const auto g = torch::randn({1, 256, 1});
    // Forward runs the silent layers first: their three flips amount to one, then the last layer
    // shifts, then its own flip follows.
    EXPECT_TRUE(tensors_identical(flow->forward(x, g, false), last.forward(x.flip({1}), g, false).flip({1})));
    // In reverse the last layer comes first, after one flip. The three flips before the silent
    // layers again amount to one.
    EXPECT_TRUE(tensors_identical(flow->forward(x, g, true), last.forward(x.flip({1}), g, true).flip({1})));
}

TEST(CouplingLayerTest, FirstHalfPassesBitForBitAndSecondHalfIsShifted) {
    torch::manual_seed(46);
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer layer;
    randomise(*layer);
    const auto x = torch::randn({2, 192, 3});
    const auto g = torch::randn({2, 256, 1});
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        const auto y = layer->forward(x, g, reverse);
        // The shift is computed from the first 96 channels. They must pass unchanged, since the
        // reverse needs the very same values to recompute the shift it takes away.
        EXPECT_TRUE(tensors_identical(y.narrow(1, 0, 96), x.narrow(1, 0, 96)));
        EXPECT_GT(relative_l2(y.narrow(1, 96, 96), x.narrow(1, 96, 96)), 0.05);
    }
    // The two directions shift by the same amount in opposite senses.
    const auto shift_forward = layer->forward(x, g, false) - x;
    // Both directions start from the same x, hence from the same first half and the same shift m:
    // one yields x + m, the other x - m. The tolerance covers float rounding in forming the sums
    // and differences.
    const auto shift_reverse = layer->forward(x, g, true) - x;
    EXPECT_LT(relative_l2(shift_forward, -shift_reverse), 1e-5);
}

TEST(FlowTest, UndefinedConditioningRunsUnconditioned) {
    torch::manual_seed(47);
    torch::NoGradGuard no_grad;
    Flow flow;
    randomise(*flow);
    const auto x = torch::randn({1, 192, 2});
    // An undefined tensor stands for no conditioning. Both directions have to treat it alike for
    // the round trip to close.
    const auto y = flow->forward(x, torch::Tensor(), false);
    EXPECT_EQ(y.sizes().vec(), (Shape{1, 192, 2}));
    EXPECT_TRUE(torch::isfinite(y).all().item<bool>());
    EXPECT_LT(relative_l2(flow->forward(y, torch::Tensor(), true), x), 1e-5);
}

TEST(FlowTest, WrongLatentWidthRaisesTheFrameworkError) {
    torch::manual_seed(48);
    torch::NoGradGuard no_grad;
    Flow flow;
    // Each call has one wrong width, first the latent with 100 channels instead of 192, then the
    // embedding with 128 instead of 256, so neither error can hide the other.
    EXPECT_THROW(flow->forward(torch::randn({1, 100, 2}), torch::randn({1, 256, 1}), true), c10::Error);
    EXPECT_THROW(flow->forward(torch::randn({1, 192, 2}), torch::randn({1, 128, 1}), true), c10::Error);
}

} // namespace
} // namespace timbre::freevc
