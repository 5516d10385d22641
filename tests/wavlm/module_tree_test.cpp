/*
 * Pins the parameter names, shapes and order of the encoder layer and the waveform encoder, then
 * checks the waveform encoder's arithmetic on random signals. The tree tests flatten a module with
 * named_shapes and compare the whole list with one written by hand, so a renamed, reordered or
 * reshaped parameter fails. What such a list cannot show, such as strides, initial values and
 * frame counts, has checks of its own. The tests that compare computed values seed the generator
 * first, because weights and inputs both come from it.
 */
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/feature_extractor.h"

namespace {

using timbre::test::tensors_identical;
using timbre::wavlm::FeatureExtractor;
using timbre::wavlm::WavLMEncoderLayerImpl;

using NamedShapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Recursion lists a module's own parameters before those of its children, in registration order,
// and joins the names with dots. Undefined parameters are left out, so a convolution without bias
// simply has no bias entry.
NamedShapes named_shapes(const torch::nn::Module& module) {
    NamedShapes listed;
    for (const auto& item : module.named_parameters(true)) {
        listed.emplace_back(item.key(), item.value().sizes().vec());
    }
    return listed;
}

// grep_a comes first because it belongs to the attention itself, ahead of its submodules. Linear
// weights are stored as [outputs, inputs], so fc1, from 1024 to 4096, is listed as {4096, 1024}.
NamedShapes expected_layer(bool with_table) {
    NamedShapes expected{{"self_attn.grep_a", {1, 16, 1, 1}}};
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        expected.push_back({std::string("self_attn.") + projection + ".weight", {1024, 1024}});
        expected.push_back({std::string("self_attn.") + projection + ".bias", {1024}});
    }
    if (with_table) {
        expected.push_back({"self_attn.relative_attention_bias.weight", {320, 16}});
    }
    // The input width 64 is one head's share, 1024 / 16, not the whole embedding.
    expected.push_back({"self_attn.grep_linear.weight", {8, 64}});
    expected.push_back({"self_attn.grep_linear.bias", {8}});
    for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
        expected.push_back({std::string(norm) + ".weight", {1024}});
        expected.push_back({std::string(norm) + ".bias", {1024}});
    }
    expected.push_back({"fc1.weight", {4096, 1024}});
    expected.push_back({"fc1.bias", {4096}});
    expected.push_back({"fc2.weight", {1024, 4096}});
    expected.push_back({"fc2.bias", {1024}});
    return expected;
}

TEST(ModuleTree, EncoderLayerParametersInOrder) {
    for (bool with_table : {true, false}) {
        SCOPED_TRACE(with_table ? "with table" : "without table");
        WavLMEncoderLayerImpl layer(1024, 4096, 16, with_table);
        const NamedShapes listed = named_shapes(layer);
        // One grep_a, 4 x 2 for the projections, 2 for grep_linear, 2 x 2 for the norms and 4 for
        // fc1 and fc2 make 19; the table adds one.
        EXPECT_EQ(listed.size(), with_table ? 20u : 19u);
        EXPECT_EQ(listed, expected_layer(with_table));
    }
}

TEST(ModuleTree, AttentionStartsWithZeroGrepA) {
    WavLMEncoderLayerImpl layer(1024, 4096, 16, false);
    EXPECT_TRUE(tensors_identical(layer.self_attn->grep_a, torch::zeros({1, 16, 1, 1})));
    EXPECT_EQ(layer.self_attn->head_dim, 64);
}

TEST(ModuleTree, WaveformEncoderHasSevenBiaslessConvolutions) {
    FeatureExtractor encoder;
    NamedShapes expected;
    for (int j = 0; j < 7; ++j) {
        const std::string prefix = "conv_layers." + std::to_string(j) + ".";
        // Convolution weights are [output channels, input channels, kernel width]: only the first
        // layer reads a single channel.
        const std::vector<int64_t> kernel = j == 0 ? std::vector<int64_t>{512, 1, 10}
                                            : j <= 4 ? std::vector<int64_t>{512, 512, 3}
                                                     : std::vector<int64_t>{512, 512, 2};
        expected.push_back({prefix + "0.weight", kernel});
        expected.push_back({prefix + "2.weight", {512}});
        expected.push_back({prefix + "2.bias", {512}});
    }
    EXPECT_EQ(named_shapes(*encoder), expected);
    const auto strides = [&](int j) {
        return encoder->conv_layers->at<timbre::wavlm::ConvFeatureLayerImpl>(j).conv->options.stride()->front();
    };
    // Strides leave no trace in the parameter shapes, so a wrong one would pass the comparison
    // above. Together they advance 5 x 2^6 = 320 samples per frame.
    EXPECT_EQ(strides(0), 5);
    for (int j = 1; j < 7; ++j) {
        EXPECT_EQ(strides(j), 2);
    }
}

TEST(WaveformEncoder, FrameCountFollowsTheReceptiveField) {
    torch::manual_seed(21);
    torch::NoGradGuard no_grad;
    FeatureExtractor encoder;
    // One frame needs 400 samples: the layers leave 79, 39, 19, 9, 4, 2 and 1 positions. Each
    // further frame needs 320 more, so 719 still gives 1 and 720 gives 2; 16000 gives 1 + 15600 /
    // 320 rounded down, 49.
    const std::pair<int64_t, int64_t> cases[] = {{400, 1}, {719, 1}, {720, 2}, {1040, 3}, {16000, 49}};
    for (const auto& [samples, frames] : cases) {
        SCOPED_TRACE(samples);
        const torch::Tensor out = encoder->forward(torch::randn({1, samples}));
        EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, 512, frames}));
    }
}

TEST(WaveformEncoder, ChannelDimensionIsOptional) {
    torch::manual_seed(22);
    torch::NoGradGuard no_grad;
    FeatureExtractor encoder;
    const torch::Tensor samples = torch::randn({2, 1000});
    const torch::Tensor flat = encoder->forward(samples);
    EXPECT_TRUE(tensors_identical(flat, encoder->forward(samples.unsqueeze(1))));
    EXPECT_TRUE(torch::isfinite(flat).all().item<bool>());
}

TEST(WaveformEncoder, TooFewSamplesThrow) {
    FeatureExtractor encoder;
    // One sample short of the first kernel's width of 10, so not even one position fits.
    EXPECT_THROW(encoder->forward(torch::randn({1, 9})), c10::Error);
}

TEST(WaveformEncoder, FirstLayerIsConvNormGelu) {
    torch::manual_seed(23);
    torch::NoGradGuard no_grad;
    FeatureExtractor encoder;
    auto& first = encoder->conv_layers->at<timbre::wavlm::ConvFeatureLayerImpl>(0);
    // Drawn values make the norm's scale and shift count; at the usual initial 1 and 0, leaving
    // either out would go unnoticed.
    first.norm->weight.normal_(1.0, 0.3);
    first.norm->bias.normal_(0.0, 0.3);
    const torch::Tensor x = torch::randn({1, 1, 60});
    const torch::Tensor conv = torch::conv1d(x, first.conv->weight, {}, 5);
    // Mean and variance run over the 512 channels of each frame separately, not over time.
    const torch::Tensor mean = conv.mean(1, true);
    const torch::Tensor variance = conv.var(1, /*unbiased=*/false, true);
    const torch::Tensor normed =
        (conv - mean) / torch::sqrt(variance + 1e-5) * first.norm->weight.view({1, 512, 1}) +
        first.norm->bias.view({1, 512, 1});
    const torch::Tensor expected = 0.5 * normed * (1.0 + torch::erf(normed / std::sqrt(2.0)));

    // The norm works on the last dimension, so the channels are moved there and back around it.
    torch::Tensor got = first.conv->forward(x);
    got = first.norm->forward(got.transpose(1, 2)).transpose(1, 2);
    got = torch::nn::functional::gelu(got, torch::nn::functional::GELUFuncOptions().approximate("none"));
    EXPECT_LT(timbre::test::relative_l2(got, expected), 1e-5);
}

} // namespace
