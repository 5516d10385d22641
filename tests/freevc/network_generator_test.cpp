// Waveform generator: residual blocks, upsampling stages, output length and range.
#include "freevc_network/generator.h"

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

// The type must match the stored module, because as() yields null otherwise. The reference stays
// valid only as long as the list's owner keeps the module.
template <typename ModuleImpl>
ModuleImpl& entry(const torch::nn::ModuleList& list, size_t i) {
    return *list->ptr(i)->as<ModuleImpl>();
}

// Zero magnitudes and biases make every convolution of a block output zero,
// so each residual step adds nothing.
void make_identity(ResBlockImpl& block) {
    torch::NoGradGuard no_grad;
    for (auto& item : block.named_parameters()) {
        // weight_v keeps its values because weight normalisation divides by its norm, and a zero
        // one would mean a division by zero. A zero weight_g already makes the kernel zero.
        if (item.key().find("weight_v") == std::string::npos) {
            item.value().zero_();
        }
    }
}

TEST(ResBlockTest, DilatedAndPlainConvolutionsPerDilation) {
    torch::manual_seed(50);
    ResBlock block(8, 7, std::vector<int64_t>{1, 3, 5});
    ASSERT_EQ(block->convs1->size(), 3u);
    ASSERT_EQ(block->convs2->size(), 3u);
    const int32_t dilations[] = {1, 3, 5};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto& dilated = entry<WNConv1dImpl>(block->convs1, i);
        const auto& plain = entry<WNConv1dImpl>(block->convs2, i);
        EXPECT_EQ(dilated.dilation(), dilations[i]);
        // Padding of dilation * (7 - 1) / 2 keeps the length: 3, 9 and 15 for the three dilations.
        // At dilation 5 the kernel reaches over 30 samples, and 2 * 15 makes up for them.
        EXPECT_EQ(dilated.padding(), 3 * dilations[i]);
        EXPECT_EQ(plain.dilation(), 1);
        EXPECT_EQ(plain.padding(), 3);
        EXPECT_EQ(dilated.weight_v.sizes().vec(), (Shape{8, 8, 7}));
        EXPECT_EQ(plain.weight_v.sizes().vec(), (Shape{8, 8, 7}));
    }
    const auto names = block->named_parameters().keys();
    // Six convolutions with weight_g, weight_v and bias each give 18 names. The first nine belong
    // to convs1, so index 8 is its last bias and index 9 opens convs2.
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names.front(), "convs1.0.weight_g");
    EXPECT_EQ(names[8], "convs1.2.bias");
    EXPECT_EQ(names[9], "convs2.0.weight_g");
    torch::NoGradGuard no_grad;
    EXPECT_EQ(block->forward(torch::randn({2, 8, 10})).sizes().vec(), (Shape{2, 8, 10}));
}

TEST(ResBlockTest, ZeroMagnitudesAndBiasesMakeTheIdentity) {
    torch::manual_seed(51);
    torch::NoGradGuard no_grad;
    ResBlock block(4, 11, std::vector<int64_t>{1, 3, 5});
    make_identity(*block);
    const auto x = torch::randn({1, 4, 6});
    EXPECT_TRUE(tensors_identical(block->forward(x), x));
}

// One dilation with kernel-1 scalar convolutions: x + b2 + w2 * lrelu(b1 + w1 * lrelu(x)).
TEST(ResBlockTest, ResidualStepUsesLeakySlopePointOne) {
    torch::manual_seed(52);
    torch::NoGradGuard no_grad;
    ResBlock block(1, 1, std::vector<int64_t>{1});
    // The effective kernel is weight_g * weight_v / |weight_v|. With the magnitude set to |weight|
    // it equals the wanted number, sign included: 3 * (-3 / 3) = -3.
    auto set = [](WNConv1dImpl& conv, float weight, float bias) {
        conv.weight_v.fill_(weight);
        conv.weight_g.fill_(std::abs(weight));
        conv.bias.fill_(bias);
    };
    set(entry<WNConv1dImpl>(block->convs1, 0), 2.0f, 0.5f);
    set(entry<WNConv1dImpl>(block->convs2, 0), -3.0f, 0.25f);
    auto leaky = [](double v) { return v < 0 ? 0.1 * v : v; };
    for (const double x : {-2.0, 0.7}) {
        // For x = -2 the inner activation gives -0.2, the first convolution 0.5 - 0.4 = 0.1, and
        // the result is -2 + 0.25 - 0.3 = -2.05. For x = 0.7 it is 0.95 - 3 * 1.9 = -4.75.
        const double expected = x + 0.25 - 3.0 * leaky(0.5 + 2.0 * leaky(x));
        const auto y = block->forward(torch::full({1, 1, 1}, static_cast<float>(x)));
        EXPECT_NEAR(y.item<double>(), expected, 1e-5) << "x = " << x;
    }
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Seeding has to come before construction, which draws the initial weights.
        torch::manual_seed(53);
        decoder = Decoder();
    }

    // The null holder builds no module, so no weights are drawn before SetUp has set the seed.
    Decoder decoder{nullptr};
};

TEST_F(DecoderTest, StagesFollowTheUpsamplingTable) {
    struct Stage { int32_t in, out, kernel, stride, padding; };
    // Every padding is (kernel - stride) / 2, so a stage lengthens the signal by exactly its
    // stride. Together they give 10 * 6 * 4 * 2 = 480 samples per frame.
    const Stage stages[] = {{512, 256, 16, 10, 3}, {256, 128, 16, 6, 5}, {128, 64, 4, 4, 0}, {64, 32, 4, 2, 1}};
    ASSERT_EQ(decoder->ups->size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("stage " + std::to_string(i));
        const auto& up = entry<WNConvTranspose1dImpl>(decoder->ups, i);
        EXPECT_EQ(up.in_channels(), stages[i].in);
        EXPECT_EQ(up.out_channels(), stages[i].out);
        EXPECT_EQ(up.kernel_size(), stages[i].kernel);
        EXPECT_EQ(up.stride(), stages[i].stride);
        EXPECT_EQ(up.padding(), stages[i].padding);
    }
    ASSERT_EQ(decoder->resblocks->size(), 12u);
    const int32_t kernels[] = {3, 7, 11};
    // Blocks are stored stage by stage, three kernel sizes to a stage. Block 7 belongs to stage 7
    // / 3 = 2, with 256 >> 2 = 64 channels and kernels[7 % 3] = 7.
    for (size_t b = 0; b < 12; ++b) {
        const auto& first = entry<WNConv1dImpl>(entry<ResBlockImpl>(decoder->resblocks, b).convs1, 0);
        EXPECT_EQ(first.kernel_size(), kernels[b % 3]) << "block " << b;
        EXPECT_EQ(first.in_channels(), 256 >> (b / 3)) << "block " << b;
    }
    EXPECT_FALSE(decoder->conv_post->bias.defined());
    const auto children = decoder->named_children().keys();
    EXPECT_EQ(children, (std::vector<std::string>{"conv_pre", "cond", "ups", "resblocks", "conv_post"}));
}

TEST_F(DecoderTest, MakesFourHundredEightySamplesPerFrameWithinUnitRange) {
    torch::NoGradGuard no_grad;
    for (const int64_t frames : {1, 3}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        const auto wave = decoder->forward(torch::randn({1, 192, frames}), torch::randn({1, 256, 1}));
        ASSERT_EQ(wave.sizes().vec(), (Shape{1, 1, 480 * frames}));
        // The bound includes 1.0 itself, which tanh reaches in float for large input.
        EXPECT_LE(wave.abs().max().item<double>(), 1.0);
        EXPECT_TRUE(torch::isfinite(wave).all().item<bool>());
    }
}

TEST_F(DecoderTest, UndefinedSpeakerEmbeddingRaisesTheFrameworkError) {
    torch::NoGradGuard no_grad;
    // The generator has no unconditioned mode, unlike the flow, which accepts an undefined
    // embedding.
    EXPECT_THROW(decoder->forward(torch::randn({1, 192, 1}), torch::Tensor()), c10::Error);
}

// With identity residual blocks each stage's three-block mean is its
// upsampled input, so the generator reduces to conv_pre, cond, ups, conv_post.
TEST_F(DecoderTest, IdentityResidualBlocksAreAveragedNotSummed) {
    torch::NoGradGuard no_grad;
    for (size_t b = 0; b < 12; ++b) {
        make_identity(entry<ResBlockImpl>(decoder->resblocks, b));
    }
    const auto latent = torch::randn({1, 192, 2});
    const auto speaker = torch::randn({1, 256, 1});

    // The projected embedding has a single frame and is broadcast over both latent frames.
    auto x = decoder->conv_pre->forward(latent) + decoder->cond->forward(speaker);
    for (size_t stage = 0; stage < 4; ++stage) {
        // The slope is 0.1 before each upsampling but 0.01 before conv_post; using one for both
        // would break the comparison.
        x = entry<WNConvTranspose1dImpl>(decoder->ups, stage).forward(torch::leaky_relu(x, 0.1));
    }
    auto before_tanh = decoder->conv_post->forward(torch::leaky_relu(x, 0.01));
    // Keep tanh out of saturation, where a tripled signal would look the same.
    decoder->conv_post->weight.mul_(0.5 / before_tanh.std().item<double>());
    // conv_post has no bias, so scaling its weight scales its output by the same factor and brings
    // the standard deviation to 0.5. The output must be computed again, as the old one belongs to
    // the old weight.
    before_tanh = decoder->conv_post->forward(torch::leaky_relu(x, 0.01));
    const auto expected = torch::tanh(before_tanh);
    ASSERT_LT(expected.abs().max().item<double>(), 0.999);

    const auto wave = decoder->forward(latent, speaker);
    ASSERT_EQ(wave.sizes().vec(), (Shape{1, 1, 960}));
    // A sum in place of the mean would triple the signal at each of the four stages, far beyond
    // this tolerance.
    EXPECT_LT(relative_l2(wave, expected), 1e-4);
}

TEST_F(DecoderTest, SpeakerEmbeddingConditionsTheWaveform) {
    torch::NoGradGuard no_grad;
    decoder->conv_post->weight.mul_(1e-3); // away from tanh saturation
    const auto latent = torch::randn({1, 192, 1});
    // Both calls share the latent, so a difference between the waveforms can only come from the
    // embedding.
    const auto first = decoder->forward(latent, torch::randn({1, 256, 1}));
    const auto second = decoder->forward(latent, torch::randn({1, 256, 1}));
    EXPECT_GT(relative_l2(first, second), 1e-3);
}

} // namespace
} // namespace timbre::freevc
