// bfloat16 products on small layers: the time-major products and the gated
// attention against their float computation, and the converted parameters.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>
#include <torch/version.h>

#include "support/test_support.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/feature_extractor.h"
#include "kernels/gelu.h"
#include "kernels/packed_linear.h"
#include "speech_encoder/position_bias.h"
#include "kernels/rounded_norm.h"
#include "kernels/time_major_convolution.h"

namespace {

using timbre::test::relative_l2;
using timbre::wavlm::PositionBias;
using timbre::wavlm::WavLMAttention;

// bfloat16 keeps 8 significant bits: one rounding of a product's result is
// about 2e-3 relative; these bounds leave room for the inputs' rounding.
constexpr double kProductTolerance = 8e-3;
// A layer chains several rounded products, so their errors add up; the bound is 2.5 times that of
// a single product.
constexpr double kLayerTolerance = 2e-2;

// The weight built from a case has shape {out, in / groups, kernel}, so groups must divide both in
// and out: 64 channels in 16 groups leave 4 input channels per filter.
struct ConvolutionCase {
    int64_t in, out, kernel, stride, padding, groups;
};

TEST(Bfloat16TimeMajorConvolution, MatchesTheFloatProductAndTheFrameworksBfloat16Convolution) {
    const std::vector<ConvolutionCase> cases = {
        {512, 512, 3, 2, 0, 1}, // the waveform encoder's
        {64, 64, 16, 1, 8, 16}, // grouped, as the positional convolution
        {96, 288, 1, 1, 0, 1},  // a linear layer
    };
    torch::NoGradGuard no_grad;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " kernel " << c.kernel);
        // Seeding from the case keeps its values the same when cases are added, removed or
        // reordered.
        torch::manual_seed(c.in + c.kernel);
        const torch::Tensor x = torch::randn({1, 101, c.in});
        // The divisor keeps the sums near unit size, so the bias of about 0.1 neither dominates
        // nor vanishes. With one group, in * kernel products of variance 1 / (in * kernel) add up
        // to variance 1; the grouped case sums 4 * 16 = 64 products of variance 1 / 1024, a
        // deviation of 0.25.
        const torch::Tensor weight = torch::randn({c.out, c.in / c.groups, c.kernel}) / std::sqrt(c.in * c.kernel);
        const torch::Tensor bias = torch::randn({c.out}) * 0.1;
        const torch::Tensor expected =
            timbre::kernels::time_major_convolution(x, weight, bias, c.stride, c.padding, c.groups);
        // The weight's type is the one difference from the call above: input and bias stay float,
        // and the result must come back as float.
        const torch::Tensor product =
            timbre::kernels::time_major_convolution(x, weight.to(torch::kBFloat16), bias, c.stride, c.padding, c.groups);
        ASSERT_EQ(product.scalar_type(), torch::kFloat);
        // 101 frames become (101 - 3) / 2 + 1 = 50 in the first case and 101 + 2 * 8 - 16 + 1 =
        // 102 in the grouped one.
        ASSERT_EQ(product.sizes(), expected.sizes());
        EXPECT_LE(relative_l2(product, expected), kProductTolerance);
        // The straightforward form: the framework's own bfloat16 convolution on channels-first values.
        const int64_t strides[] = {c.stride};
        const int64_t paddings[] = {c.padding};
        const int64_t dilations[] = {1};
        // conv1d wants channels before frames, hence the transposes on both sides. Here the bias
        // is rounded as well, so the two results differ by more than the order of summation and
        // cannot be compared for equality.
        const torch::Tensor straightforward =
            torch::conv1d(x.transpose(1, 2).to(torch::kBFloat16), weight.to(torch::kBFloat16),
                          bias.to(torch::kBFloat16), strides, paddings, dilations, c.groups)
                .to(torch::kFloat)
                .transpose(1, 2);
        EXPECT_LE(relative_l2(product, straightforward), kProductTolerance);
    }
}

TEST(Bfloat16TimeMajorLinear, WideningAndNarrowingProductsMatchTheFloatOneAndTheFrameworks) {
    // Narrowing products take another oneDNN route than widening ones.
    torch::NoGradGuard no_grad;
    for (const auto& [in, out] : {std::pair<int64_t, int64_t>{96, 288}, std::pair<int64_t, int64_t>{288, 96}}) {
        SCOPED_TRACE(::testing::Message() << in << " -> " << out);
        torch::manual_seed(in);
        const torch::Tensor x = torch::randn({2, 37, in});
        const torch::Tensor weight = torch::randn({out, in}) / std::sqrt(in);
        const torch::Tensor bias = torch::randn({out}) * 0.1;
        // An undefined tensor stands for a layer without bias, which must work on both product
        // routes.
        for (const torch::Tensor& b : {bias, torch::Tensor()}) {
            const torch::Tensor product = timbre::kernels::time_major_linear(x, weight.to(torch::kBFloat16), b);
            ASSERT_EQ(product.scalar_type(), torch::kFloat);
            ASSERT_EQ(product.sizes(), torch::IntArrayRef({2, 37, out}));
            EXPECT_LE(relative_l2(product, torch::nn::functional::linear(x, weight, b)), kProductTolerance);
            // The bias is converted only when defined, because calling to() on an undefined tensor
            // throws.
            const torch::Tensor straightforward =
                torch::nn::functional::linear(x.to(torch::kBFloat16), weight.to(torch::kBFloat16),
                                              b.defined() ? b.to(torch::kBFloat16) : b)
                    .to(torch::kFloat);
            EXPECT_LE(relative_l2(product, straightforward), kProductTolerance);
        }
    }
}

// Unlike the time-major products, a packed layer hands its result back in bfloat16, so the tests
// widen it before comparing. The weight is rounded before packing while the bias stays float.
TEST(Bfloat16PackedLinear, FollowsTheFloatProductOfTheRoundedValuesWithAndWithoutGelu) {
    torch::NoGradGuard no_grad;
    for (const auto& [in, out] : {std::pair<int64_t, int64_t>{96, 288}, std::pair<int64_t, int64_t>{288, 96}}) {
        SCOPED_TRACE(::testing::Message() << in << " -> " << out);
        torch::manual_seed(in);
        const torch::Tensor weight = (torch::randn({out, in}) / std::sqrt(in)).to(torch::kBFloat16);
        const torch::Tensor bias = torch::randn({out}) * 0.1;
        // Many rows, and the one row whose product oneDNN may lay out otherwise.
        for (const auto& [x, b] :
             {std::pair{torch::randn({2, 37, in}), bias}, std::pair{torch::randn({2, 37, in}), torch::Tensor()},
              std::pair{torch::randn({1, 1, in}), bias}}) {
            // Packing can be refused, which packed() reports. The layer is called only after that
            // check, and a refusal is accepted only under the two conditions tested below.
            const timbre::kernels::PackedLinear layer = timbre::kernels::PackedLinear::pack(weight, b);
            if (!layer.packed()) {
                // Only a libtorch before 2 that links no oneDNN of its own lacks both routes.
                EXPECT_LT(TORCH_VERSION_MAJOR, 2);
                EXPECT_FALSE(timbre::kernels::onednn_matmul_available());
                continue;
            }
            // The products of the rounded values, summed in float: what is
            // left is the result's own rounding.
            const torch::Tensor sums =
                torch::nn::functional::linear(x.to(torch::kBFloat16).to(torch::kFloat), weight.to(torch::kFloat), b);
            const torch::Tensor plain = layer(x);
            ASSERT_EQ(plain.scalar_type(), torch::kBFloat16);
            // A linear layer changes the last dimension alone, so the leading ones, such as {2,
            // 37} or {1, 1}, must survive the packing.
            std::vector<int64_t> shape = x.sizes().vec();
            shape.back() = out;
            ASSERT_EQ(plain.sizes(), torch::IntArrayRef(shape));
            // Rounding to the nearest of 8 significant bits moves a value by at most 2^-8 of
            // itself, about 3.9e-3. The bound sits just above that, so a second rounding of the
            // result has almost no room.
            EXPECT_LE(relative_l2(plain.to(torch::kFloat), sums), 4e-3);
            // The reference applies GELU to the unrounded sums. Rounding the product before the
            // activation and again after it would therefore show up as extra error here.
            const torch::Tensor activated = layer(x, timbre::kernels::PackedActivation::exact_gelu);
            EXPECT_LE(relative_l2(activated.to(torch::kFloat), timbre::kernels::exact_gelu(sums)), 4e-3);
        }
    }
}

TEST(Bfloat16PackedLinear, PacksOnlyBfloat16AndFloatWeights) {
    // The product types alone: float32 packs wherever bfloat16 does.
    const bool offered =
        timbre::kernels::PackedLinear::pack(torch::randn({8, 4}).to(torch::kBFloat16), torch::Tensor()).packed();
    // Whether packing is offered depends on the library build, so the float answer is compared
    // with the bfloat16 one instead of being expected true.
    EXPECT_EQ(timbre::kernels::PackedLinear::pack(torch::randn({8, 4}), torch::Tensor()).packed(), offered);
    for (const torch::ScalarType other : {torch::kDouble, torch::kHalf}) {
        EXPECT_FALSE(timbre::kernels::PackedLinear::pack(torch::randn({8, 4}).to(other), torch::Tensor()).packed());
    }
}

// Two attention layers with the same seeded parameters, the second converted.
struct AttentionPair {
    // The nullptr leaves the holder empty, so no parameters are built or random numbers drawn
    // until seeded_pair assigns the layer.
    WavLMAttention float_layer{nullptr};
    WavLMAttention bfloat16_layer{nullptr};
};

// Reseeding inside the loop makes both layers draw identical values, in construction and in the
// normal_ calls after it. The conversion comes last, so the second layer's weights are the first
// layer's rounded once, which the tests below rely on.
AttentionPair seeded_pair() {
    AttentionPair pair;
    for (WavLMAttention* layer : {&pair.float_layer, &pair.bfloat16_layer}) {
        torch::manual_seed(11);
        *layer = WavLMAttention(64, 16, true);
        torch::NoGradGuard no_grad;
        (*layer)->grep_a.normal_();
        (*layer)->relative_attention_bias->weight.normal_();
        (*layer)->eval();
    }
    pair.bfloat16_layer->use_bfloat16_products();
    return pair;
}

TEST(Bfloat16Attention, ConvertsTheProjectionsOnlyAndKeepsThemInOneStorage) {
    const AttentionPair pair = seeded_pair();
    const auto& layer = *pair.bfloat16_layer;
    // Converting the three weights one by one would give each its own memory; the layer must come
    // out of the conversion with one shared storage still.
    EXPECT_TRUE(layer.projections_fused());
    for (const torch::Tensor& weight :
         {layer.q_proj->weight, layer.k_proj->weight, layer.v_proj->weight, layer.out_proj->weight}) {
        EXPECT_EQ(weight.scalar_type(), torch::kBFloat16);
    }
    // These take no part in the conversion: the projection biases, the gate and the position table
    // keep float precision, so the bias values are the same in both layers.
    for (const torch::Tensor& kept : {layer.q_proj->bias, layer.out_proj->bias, layer.grep_linear->weight,
                                      layer.relative_attention_bias->weight, layer.grep_a}) {
        EXPECT_EQ(kept.scalar_type(), torch::kFloat);
    }
    // The values are the float ones, rounded.
    EXPECT_TRUE(layer.v_proj->weight.equal(pair.float_layer->v_proj->weight.to(torch::kBFloat16)));
}

TEST(Bfloat16Attention, FollowsTheFloatLayerWithAndWithoutBiasInBlocks) {
    AttentionPair pair = seeded_pair();
    torch::NoGradGuard no_grad;
    const int64_t frames = 37; // not a multiple of the blocks below
    torch::manual_seed(12);
    const torch::Tensor x = torch::randn({1, frames, 64});
    // One bias serves both layers, since the conversion leaves the table and gate in float. The
    // second argument is the distance from which the values no longer change, so it must fit the
    // table's bucketing.
    const PositionBias bias =
        PositionBias::by_offset(pair.float_layer->compute_bias_by_offset(static_cast<int32_t>(frames)),
                                timbre::wavlm::WavLMAttentionImpl::kOneBucketBeyond);
    for (const PositionBias& which : {bias, PositionBias()}) {
        SCOPED_TRACE(which.defined() ? "biased" : "unbiased");
        const torch::Tensor expected = pair.float_layer->forward(x, which);
        const torch::Tensor whole = pair.bfloat16_layer->forward(x, which);
        ASSERT_EQ(whole.scalar_type(), torch::kFloat);
        EXPECT_LE(relative_l2(whole, expected), kLayerTolerance);
        // Tiles of 5 queries and 16 keys: the same products, row for row.
        const torch::Tensor blocks = pair.bfloat16_layer->forward(x, which, timbre::kernels::AttentionTiles{5, 16});
        // 37 frames are 7 * 5 + 2 queries and 2 * 16 + 5 keys, so neither tile size divides them
        // and the remainders are exercised too. Tiled and whole runs share the same rounded
        // weights, hence a tighter bound than against float.
        EXPECT_LE(relative_l2(blocks, whole), 1e-2);
        EXPECT_LE(relative_l2(blocks, expected), kLayerTolerance);
    }
}

TEST(Bfloat16EncoderLayer, FollowsTheFloatLayerWholeAndInFeedForwardPieces) {
    // The feed-forward block's bfloat16 hidden values, from fc1's GELU to fc2.
    torch::NoGradGuard no_grad;
    std::shared_ptr<timbre::wavlm::WavLMEncoderLayerImpl> layers[2];
    for (auto& layer : layers) {
        // Construction draws the weights, so the seed is set again before each layer; otherwise
        // the two would differ by far more than rounding.
        torch::manual_seed(13);
        // The last argument leaves out the position table, which is why the forward calls below
        // pass an empty PositionBias.
        layer = std::make_shared<timbre::wavlm::WavLMEncoderLayerImpl>(64, 256, 16, false);
        layer->eval();
    }
    layers[1]->use_bfloat16_products();
    EXPECT_EQ(layers[1]->fc1->weight.scalar_type(), torch::kBFloat16);
    torch::manual_seed(14);
    const torch::Tensor x = torch::randn({1, 29, 64});
    const torch::Tensor expected = layers[0]->forward(x, PositionBias());
    timbre::wavlm::BlockSizes pieces;
    // 29 frames in pieces of 8 give three full pieces and one of 5. The default sizes run first as
    // the other case.
    pieces.feed_forward_frames = 8;
    for (const timbre::wavlm::BlockSizes& sizes : {timbre::wavlm::BlockSizes{}, pieces}) {
        SCOPED_TRACE(::testing::Message() << sizes.feed_forward_frames << " frames per piece");
        const torch::Tensor y = layers[1]->forward(x, PositionBias(), sizes);
        ASSERT_EQ(y.scalar_type(), torch::kFloat);
        // The blocks' own sums, without the input that the residuals carry.
        EXPECT_LE(relative_l2(y - x, expected - x), kLayerTolerance);
    }
}

// The inputs are normal values times scale plus shift, so shift is their mean and scale their
// spread before the norm removes both.
struct NormCase {
    int64_t rows, channels;
    double scale, shift;
};

TEST(Bfloat16ChannelNorm, OnePassNormAndGeluFollowTheExactValues) {
    // The encoder's 512 channels and the transformer's 1024, a width off the
    // 16-value vectors, one channel (the norm gives its beta alone), rows past
    // one task's share; values wide and shifted so the GELU sees far
    // negative inputs too.
    const std::vector<NormCase> cases = {
        {37, 512, 1.0, 0.0}, {3, 1024, 30.0, -5.0}, {501, 20, 4.0, 100.0}, {9, 1, 1.0, 0.0}, {1, 17, 1e-3, 1.0}};
    torch::NoGradGuard no_grad;
    for (const auto& c : cases) {
        torch::manual_seed(c.rows + c.channels);
        torch::nn::LayerNorm norm(torch::nn::LayerNormOptions({c.channels}));
        // A spread of 1.5 around 1 makes some of the gains negative, and the offsets vary as
        // widely, so an error in applying either is not hidden by the default ones and zeros.
        norm->weight.normal_(1.0, 1.5);
        norm->bias.normal_(0.0, 1.5);
        const torch::Tensor x = torch::randn({2, c.rows, c.channels}) * c.scale + c.shift;
        // The exact value is computed from the input as given, rounded or not, so the rounding of
        // a bfloat16 input is not charged to the norm.
        for (const torch::Tensor& input : {x, x.to(torch::kBFloat16)}) {
            for (const bool gelu : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.rows << " rows of " << c.channels << ", " << input.scalar_type()
                                                  << (gelu ? ", GELU" : ""));
                // In double from the values given, then rounded once.
                torch::Tensor exact =
                    torch::layer_norm(input.to(torch::kDouble), {c.channels}, norm->weight.to(torch::kDouble),
                                      norm->bias.to(torch::kDouble), norm->options.eps());
                if (gelu) {
                    // GELU is x times the normal distribution function, here 0.5 * (1 + erf(x /
                    // sqrt(2))), evaluated in double so that its own error is negligible beside a
                    // bfloat16 step.
                    exact = exact * 0.5 * (1 + torch::erf(exact / std::sqrt(2.0)));
                }
                // The one-pass kernel and the version built from framework operators must meet the
                // same bound, so either can stand in for the other.
                for (const torch::Tensor& y : {timbre::kernels::norm_as_bfloat16(input, *norm, gelu),
                                               timbre::kernels::norm_as_bfloat16_by_operators(input, *norm, gelu)}) {
                    ASSERT_EQ(y.scalar_type(), torch::kBFloat16);
                    ASSERT_EQ(y.sizes(), input.sizes());
                    // Within one bfloat16 step of the exact value (a rounding may
                    // flip), past the float noise around zero.
                    const torch::Tensor error = (y.to(torch::kDouble) - exact).abs();
                    // 2^-7 is twice the largest relative error of one rounding: at an exact value
                    // of 1.0 the result may be off by 0.0078. Near zero a relative bound shrinks
                    // to nothing, so 1e-6 is added.
                    const torch::Tensor allowed = exact.abs() * std::ldexp(1.0, -7) + 1e-6;
                    // On failure the message gives the largest excess over the allowance, not the
                    // largest error.
                    EXPECT_TRUE((error <= allowed).all().item<bool>()) << (error - allowed).max().item<double>();
                }
            }
        }
    }
}

TEST(Bfloat16WaveformEncoder, FollowsTheFloatEncoderWholeAndInPieces) {
    // bfloat16 from the second layer on, each layer's norm and GELU rounded once.
    torch::NoGradGuard no_grad;
    timbre::wavlm::FeatureExtractor encoders[2];
    for (auto& encoder : encoders) {
        // The encoders are built again after seeding, because the array's own construction has
        // already drawn unseeded weights.
        torch::manual_seed(21);
        encoder = timbre::wavlm::FeatureExtractor();
        for (const auto& module : *encoder->conv_layers) {
            auto& layer = *module->as<timbre::wavlm::ConvFeatureLayerImpl>();
            // A new norm has gains of one and offsets of zero, which would hide an error in
            // applying them. Drawing both inside the seeded loop keeps the two encoders equal.
            layer.norm->weight.normal_(1.0, 0.3);
            layer.norm->bias.normal_(0.0, 0.3);
        }
    }
    const auto& layers = *encoders[1]->conv_layers;
    // Counting from 1 leaves the first layer, which reads the raw samples, in float.
    for (size_t i = 1; i < layers.size(); ++i) {
        torch::Tensor& weight = layers[i]->as<timbre::wavlm::ConvFeatureLayerImpl>()->conv->weight;
        // set_data swaps the tensor behind the registered parameter, so the module sees the new
        // type without being rebuilt.
        weight.set_data(weight.to(torch::kBFloat16));
    }
    torch::manual_seed(22);
    const torch::Tensor samples = 0.1 * torch::randn({2, 16000 + 123});
    const torch::Tensor expected = encoders[0]->forward(samples);
    // The signal gives about 50 frames, so 1000 covers it in one piece, while 7 forces joins
    // between pieces.
    for (const int64_t chunk_frames : {int64_t{1000}, int64_t{7}}) {
        SCOPED_TRACE(::testing::Message() << chunk_frames << " frames per piece");
        const torch::Tensor y = encoders[1]->forward(samples, chunk_frames);
        ASSERT_EQ(y.scalar_type(), torch::kFloat);
        ASSERT_EQ(y.sizes(), expected.sizes());
        EXPECT_LE(relative_l2(y, expected), kLayerTolerance);
    }
}

} // namespace
