// float32 products of weights packed once, against the framework's linear
// layer and against the same layers on their plain weights. Each build tests
// its own route: the framework's operators (libtorch 2) or the oneDNN that
// libtorch links (Debian's 1.13).
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>
#include <torch/version.h>

#include "kernels/gelu.h"
#include "kernels/onednn_matmul.h"
#include "kernels/packed_linear.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/position_bias.h"
#include "support/test_support.h"

namespace {

using timbre::kernels::PackedActivation;
using timbre::kernels::PackedLinear;
using timbre::test::relative_l2;
using timbre::wavlm::PositionBias;
using timbre::wavlm::WavLMAttention;

// float32 sums of a few hundred products in another order: a few units of
// the last place, 1e-7 relative each.
constexpr double kRounding = 1e-6;

// Where neither route is offered the layers stay plain; only a libtorch
// before 2 that links no oneDNN of its own lacks both.
bool expect_packed(const PackedLinear& layer) {
    // An unpacked layer passes only when neither route exists; otherwise the expectations fail
    // here, so a caller's skip cannot hide a route that stopped packing.
    if (!layer.packed()) {
        EXPECT_LT(TORCH_VERSION_MAJOR, 2);
        EXPECT_FALSE(timbre::kernels::onednn_matmul_available());
    }
    return layer.packed();
}

// Each packed layer is called twice, without and with the activation, and both results are held
// against sums the framework computes from the plain weight. Widening and narrowing shapes are
// both covered.
TEST(Float32PackedLinear, EqualsTheFrameworksProductWithAndWithoutBiasAndGelu) {
    torch::NoGradGuard no_grad;
    for (const auto& [in, out] : {std::pair<int64_t, int64_t>{96, 288}, std::pair<int64_t, int64_t>{288, 96}}) {
        SCOPED_TRACE(::testing::Message() << in << " -> " << out);
        torch::manual_seed(in);
        // Dividing by the root of the input width keeps the sums near unit size for either shape,
        // where GELU is clearly curved and a missing activation would show.
        const torch::Tensor weight = torch::randn({out, in}) / std::sqrt(in);
        const torch::Tensor bias = torch::randn({out}) * 0.1;
        // Many rows, a streamed window's 35, and the one row whose product
        // oneDNN may lay out otherwise.
        for (const auto& [x, b] :
             {std::pair{torch::randn({2, 37, in}), bias}, std::pair{torch::randn({2, 37, in}), torch::Tensor()},
              std::pair{torch::randn({35, in}), bias}, std::pair{torch::randn({1, 1, in}), bias}}) {
            SCOPED_TRACE(::testing::Message() << x.sizes() << (b.defined() ? " with bias" : " without bias"));
            // An undefined bias tensor stands for a layer without bias.
            const PackedLinear layer = PackedLinear::pack(weight, b);
            if (!expect_packed(layer)) {
                continue;
            }
            // mm and addmm take matrices only, so the leading dimensions are folded into rows and
            // restored afterwards: {2, 37, 96} becomes 74 rows, and the sums go back to {2, 37,
            // 288}.
            const torch::Tensor rows = x.reshape({-1, in});
            std::vector<int64_t> shape = x.sizes().vec();
            shape.back() = out;
            const torch::Tensor sums =
                (b.defined() ? torch::addmm(b, rows, weight.t()) : torch::mm(rows, weight.t())).view(shape);
            const torch::Tensor plain = layer(x);
            ASSERT_EQ(plain.scalar_type(), torch::kFloat);
            ASSERT_EQ(plain.sizes(), sums.sizes());
            EXPECT_LE(relative_l2(plain, sums), kRounding);
            // The product and GELU come from one call here, while the expected value applies GELU
            // to the finished sums.
            const torch::Tensor activated = layer(x, PackedActivation::exact_gelu);
            EXPECT_LE(relative_l2(activated, timbre::kernels::exact_gelu(sums)), kRounding);
        }
    }
}

TEST(Float32PackedLinear, LeavesTheWeightItWasGivenAsItWas) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(3);
    const torch::Tensor weight = torch::randn({48, 32});
    // A clone is needed: copying the tensor handle would share storage, and a change made in place
    // would then show in both.
    const torch::Tensor kept = weight.clone();
    const PackedLinear layer = PackedLinear::pack(weight, torch::Tensor());
    if (expect_packed(layer)) {
        EXPECT_TRUE(timbre::test::tensors_identical(weight, kept));
        // Identity rows pick out the weight's columns one by one, so the output is the transposed
        // weight, [32, 48], and every packed value is checked.
        EXPECT_LE(relative_l2(layer(torch::eye(32)), weight.t()), kRounding);
    }
}

TEST(PackedAttention, EqualsTheLayerOnItsPlainWeightsWithAndWithoutBiasInTiles) {
    WavLMAttention layers[2] = {WavLMAttention(nullptr), WavLMAttention(nullptr)};
    for (WavLMAttention& layer : layers) {
        // Seeding again before each construction gives both layers the same parameters, so only
        // the packing sets them apart.
        torch::manual_seed(21);
        layer = WavLMAttention(64, 16, true);
        // Drawing in place into parameters that require gradients throws while gradient mode is
        // on.
        torch::NoGradGuard no_grad;
        // grep_a starts at zero, which would cancel the second of the two gates; random values
        // bring it into the comparison.
        layer->grep_a.normal_();
        layer->relative_attention_bias->weight.normal_();
        layer->eval();
    }
    layers[1]->use_packed_products();
    torch::NoGradGuard no_grad;
    // The parameters keep their plain values, still in one storage.
    EXPECT_TRUE(layers[1]->projections_fused());
    EXPECT_TRUE(timbre::test::tensors_identical(layers[1]->v_proj->weight, layers[0]->v_proj->weight));
    const int64_t frames = 35;
    torch::manual_seed(22);
    const torch::Tensor x = torch::randn({1, frames, 64});
    // The bias is computed once, from the plain layer, and handed to both, so a difference in the
    // output cannot come from the bias.
    const PositionBias bias = PositionBias::by_offset(layers[0]->compute_bias_by_offset(static_cast<int32_t>(frames)),
                                                      timbre::wavlm::WavLMAttentionImpl::kOneBucketBeyond);
    for (const PositionBias& which : {bias, PositionBias()}) {
        SCOPED_TRACE(which.defined() ? "biased" : "unbiased");
        // The default tiles, then small ones: by those sizes 35 frames are 7 runs of 5 queries,
        // and 2 runs of 16 keys with 3 keys left over.
        for (const timbre::kernels::AttentionTiles& tiles :
             {timbre::kernels::AttentionTiles{}, timbre::kernels::AttentionTiles{5, 16}}) {
            const torch::Tensor expected = layers[0]->forward(x, which, tiles);
            const torch::Tensor packed = layers[1]->forward(x, which, tiles);
            ASSERT_EQ(packed.scalar_type(), torch::kFloat);
            ASSERT_EQ(packed.sizes(), expected.sizes());
            EXPECT_LE(relative_l2(packed, expected), kRounding);
        }
    }
}

TEST(PackedEncoderLayer, EqualsTheLayerOnItsPlainWeightsBothNormOrdersWholeAndInPieces) {
    torch::NoGradGuard no_grad;
    for (const bool pre_norm : {true, false}) {
        SCOPED_TRACE(pre_norm ? "norm before each block" : "norm after each sum");
        std::shared_ptr<timbre::wavlm::WavLMEncoderLayerImpl> layers[2];
        for (auto& layer : layers) {
            // The same seed for both layers, as pre_norm is a plain switch that draws nothing.
            torch::manual_seed(23);
            layer = std::make_shared<timbre::wavlm::WavLMEncoderLayerImpl>(64, 256, 16, false);
            layer->pre_norm = pre_norm;
            layer->eval();
        }
        // Only the second layer is packed; the first stays the reference. The next check shows
        // that packing leaves fc1's readable weight unchanged.
        layers[1]->use_packed_products();
        EXPECT_TRUE(timbre::test::tensors_identical(layers[1]->fc1->weight, layers[0]->fc1->weight));
        torch::manual_seed(24);
        const torch::Tensor x = torch::randn({1, 29, 64});
        timbre::wavlm::BlockSizes pieces;
        // 29 frames in pieces of 8 end in a short piece of 5, so the packed products also meet a
        // row count that differs from the others.
        pieces.feed_forward_frames = 8;
        for (const timbre::wavlm::BlockSizes& sizes : {timbre::wavlm::BlockSizes{}, pieces}) {
            SCOPED_TRACE(::testing::Message() << sizes.feed_forward_frames << " frames per piece");
            const torch::Tensor expected = layers[0]->forward(x, PositionBias(), sizes);
            const torch::Tensor y = layers[1]->forward(x, PositionBias(), sizes);
            ASSERT_EQ(y.scalar_type(), torch::kFloat);
            // The blocks' own sums, without the input that the residuals carry.
            EXPECT_LE(relative_l2(y - x, expected - x), kRounding);
        }
    }
}

} // namespace
