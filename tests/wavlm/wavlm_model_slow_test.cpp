/*
 * Runs the full-size network with seeded random weights and checks its parameter list, output
 * sizes and numeric results. Outputs are held against two other computations: composed_forward,
 * which strings the submodules together, and the reference model written with plain operators.
 * Those agree within a tolerance, while repeats of the same operations must match bit for bit. The
 * tests share one network, so a test that changes a parameter has to put it back.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "speech_encoder/encoder_layer.h"
#include "kernels/gelu.h"
#include "wavlm/reference_wavlm.h"
#include "speech_encoder/wavlm_model.h"

namespace {

using timbre::test::relative_l2;
using timbre::test::tensors_identical;
using timbre::wavlm::WavLMEncoderLayerImpl;
using timbre::wavlm::WavLMModel;

using NamedShapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// The full parameter listing, group by group.
NamedShapes expected_parameters() {
    // The order counts as well as the names, since the list is compared element by element: the
    // network's own parameters come first, then those of its submodules.
    NamedShapes names{{"pos_conv_weight_g", {1, 1, 128}}, {"pos_conv_weight_v", {1024, 64, 128}}, {"pos_conv_bias", {1024}}};
    for (int j = 0; j < 7; ++j) {
        const std::string prefix = "feature_extractor.conv_layers." + std::to_string(j) + ".";
        const int64_t in = j == 0 ? 1 : 512;
        // Kernel widths run 10, 3, 3, 3, 3, 2, 2 over the seven layers.
        const int64_t kernel = j == 0 ? 10 : j <= 4 ? 3 : 2;
        names.push_back({prefix + "0.weight", {512, in, kernel}});
        names.push_back({prefix + "2.weight", {512}});
        names.push_back({prefix + "2.bias", {512}});
    }
    names.push_back({"layer_norm.weight", {512}});
    names.push_back({"layer_norm.bias", {512}});
    names.push_back({"post_extract_proj.weight", {1024, 512}});
    names.push_back({"post_extract_proj.bias", {1024}});
    names.push_back({"encoder_layer_norm.weight", {1024}});
    names.push_back({"encoder_layer_norm.bias", {1024}});
    for (int i = 0; i < 24; ++i) {
        const std::string prefix = "encoder_layers." + std::to_string(i) + ".";
        names.push_back({prefix + "self_attn.grep_a", {1, 16, 1, 1}});
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            names.push_back({prefix + "self_attn." + projection + ".weight", {1024, 1024}});
            names.push_back({prefix + "self_attn." + projection + ".bias", {1024}});
        }
        // The relative position table exists in layer 0 alone; the bias computed from it is passed
        // on to the later layers. That makes 24 * 19 + 1 parameters here, and with the 3 + 21 + 6
        // above the total is 487.
        if (i == 0) {
            names.push_back({prefix + "self_attn.relative_attention_bias.weight", {320, 16}});
        }
        names.push_back({prefix + "self_attn.grep_linear.weight", {8, 64}});
        names.push_back({prefix + "self_attn.grep_linear.bias", {8}});
        names.push_back({prefix + "self_attn_layer_norm.weight", {1024}});
        names.push_back({prefix + "self_attn_layer_norm.bias", {1024}});
        names.push_back({prefix + "final_layer_norm.weight", {1024}});
        names.push_back({prefix + "final_layer_norm.bias", {1024}});
        names.push_back({prefix + "fc1.weight", {4096, 1024}});
        names.push_back({prefix + "fc1.bias", {4096}});
        names.push_back({prefix + "fc2.weight", {1024, 4096}});
        names.push_back({prefix + "fc2.bias", {1024}});
    }
    return names;
}

// One network for the whole suite: building it allocates 1.26 GB.
class WavLMModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        torch::manual_seed(31);
        model_ = new WavLMModel();
        (*model_)->eval();
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    static WavLMModel& model() { return *model_; }
    static torch::Tensor samples(int64_t count) {
        // Seeded here, so equal counts give equal signals whatever ran before.
        torch::manual_seed(32);
        return 0.1 * torch::randn({1, count});
    }

private:
    static WavLMModel* model_;
};

WavLMModel* WavLMModelTest::model_ = nullptr;

TEST_F(WavLMModelTest, ParameterNamesShapesAndOrder) {
    NamedShapes listed;
    int64_t values = 0;
    for (const auto& item : model()->named_parameters(true)) {
        listed.emplace_back(item.key(), item.value().sizes().vec());
        values += item.value().numel();
        EXPECT_EQ(item.value().scalar_type(), torch::kFloat) << item.key();
    }
    const NamedShapes expected = expected_parameters();
    ASSERT_EQ(expected.size(), 487u);
    EXPECT_EQ(listed.size(), 487u);
    EXPECT_EQ(listed, expected);
    // At four bytes a value this is the 1.26 GB the fixture shares.
    EXPECT_EQ(values, 315452096);

    const auto params = model()->named_parameters(true);
    // find returns null for an absent name: layer 1 has no position table and the first
    // convolution has no bias.
    EXPECT_NE(params.find("encoder_layers.0.self_attn.relative_attention_bias.weight"), nullptr);
    EXPECT_EQ(params.find("encoder_layers.1.self_attn.relative_attention_bias.weight"), nullptr);
    EXPECT_EQ(params.find("feature_extractor.conv_layers.0.0.bias"), nullptr);
    EXPECT_EQ(params["feature_extractor.conv_layers.1.0.weight"].sizes(), (std::vector<int64_t>{512, 512, 3}));
    EXPECT_EQ(params["feature_extractor.conv_layers.6.0.weight"].sizes(), (std::vector<int64_t>{512, 512, 2}));
    EXPECT_TRUE(tensors_identical(params["pos_conv_weight_g"], torch::ones({1, 1, 128})));
    EXPECT_TRUE(tensors_identical(params["pos_conv_bias"], torch::zeros({1024})));
}

// The forward written out from the submodules, with the positional kernel
// normalised per kernel position.
torch::Tensor composed_forward(timbre::wavlm::WavLMModelImpl& m, const torch::Tensor& x) {
    torch::NoGradGuard no_grad;
    torch::Tensor f = m.feature_extractor->forward(x).transpose(1, 2);
    f = m.post_extract_proj->forward(m.layer_norm->forward(f));
    const torch::Tensor& v = m.pos_conv_weight_v;
    // Summing over the first two dimensions leaves [1, 1, 128], one norm for each kernel position,
    // which broadcasts against the gains and the kernel. The small addend keeps a zero kernel from
    // dividing by zero.
    const torch::Tensor norm = (v * v).sum(torch::IntArrayRef{0, 1}, true).sqrt() + 1e-7;
    const torch::Tensor kernel = m.pos_conv_weight_g * v / norm;
    // With 64 frames of padding on both sides and an even kernel of 128, the output has frames +
    // 128 - 128 + 1, one more than the input: 49 become 50. The narrow below drops the last so
    // that the sum with f fits. Sixteen groups match the kernel's second size, 1024 / 16 = 64.
    torch::Tensor c = torch::conv1d(f.transpose(1, 2), kernel, m.pos_conv_bias, 1, 64, 1, 16);
    EXPECT_EQ(c.size(2), f.size(1) + 1);
    c = timbre::kernels::exact_gelu(c.narrow(2, 0, f.size(1))).transpose(1, 2);
    torch::Tensor h = f + c;
    // Computed once from layer 0 and given to the 24 layers, for the others have no table.
    const torch::Tensor bias = m.encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn->compute_bias(
        static_cast<int32_t>(h.size(1)));
    for (size_t i = 0; i < m.encoder_layers->size(); ++i) {
        h = m.encoder_layers->at<WavLMEncoderLayerImpl>(i).forward(h, bias);
    }
    return m.encoder_layer_norm->forward(h);
}

// The layer loop that keeps hidden states runs the same operations as the
// forward: its last state is the forward's result bit for bit, and it stops
// at the layer asked for.
TEST_F(WavLMModelTest, HiddenStatesEndInTheForwardResultBitForBit) {
    const torch::Tensor x = samples(8000);
    const torch::Tensor features = model()->forward(x);
    std::vector<int64_t> seen;
    torch::Tensor last;
    // Layer numbers start at 0, so asking for 24 calls back 25 times.
    model()->hidden_states(x, 24, {}, [&](int64_t layer, const torch::Tensor& state) {
        seen.push_back(layer);
        last = state;
    });
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen.back(), 24);
    EXPECT_TRUE(tensors_identical(last, features));
    seen.clear();
    model()->hidden_states(x, 2, {}, [&](int64_t layer, const torch::Tensor&) { seen.push_back(layer); });
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(WavLMModelTest, OneSecondGivesFortyNineFramesWithOrWithoutChannel) {
    const torch::Tensor x = samples(16000);
    const torch::Tensor flat = model()->forward(x);
    ASSERT_EQ(flat.sizes(), (std::vector<int64_t>{1, 49, 1024}));
    EXPECT_TRUE(torch::isfinite(flat).all().item<bool>());
    EXPECT_FALSE(flat.requires_grad());
    // A channel dimension, [1, 1, 16000], must not change a bit, nor must a second run.
    EXPECT_TRUE(tensors_identical(flat, model()->forward(x.unsqueeze(1))));
    EXPECT_TRUE(tensors_identical(flat, model()->forward(x)));
    EXPECT_LT(relative_l2(flat, composed_forward(*model(), x)), 1e-5);
}

TEST_F(WavLMModelTest, ShortestInputsGiveOneAndTwoFrames) {
    // Frames are (samples - 400) / 320 + 1 rounded down: 719 still gives 1, and 720 is the first
    // to give 2.
    EXPECT_EQ(model()->forward(samples(400)).sizes(), (std::vector<int64_t>{1, 1, 1024}));
    EXPECT_EQ(model()->forward(samples(719)).sizes(), (std::vector<int64_t>{1, 1, 1024}));
    EXPECT_EQ(model()->forward(samples(720)).sizes(), (std::vector<int64_t>{1, 2, 1024}));
}

TEST_F(WavLMModelTest, TooShortInputThrowsAndRestoresGradMode) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "grad on" : "grad off");
        c10::AutoGradMode mode(enabled);
        // The throw leaves the forward midway; whatever mode it sets must be undone during
        // unwinding too, whichever mode the caller had.
        EXPECT_THROW(model()->forward(samples(399)), c10::Error);
        EXPECT_EQ(c10::GradMode::is_enabled(), enabled);
        model()->forward(samples(400));
        EXPECT_EQ(c10::GradMode::is_enabled(), enabled);
        EXPECT_FALSE(c10::InferenceMode::is_enabled());
    }
    // Inference mode also turns gradients off, so the state to be kept here is both: inference on,
    // gradients off.
    c10::InferenceMode inference;
    EXPECT_THROW(model()->forward(samples(399)), c10::Error);
    EXPECT_TRUE(c10::InferenceMode::is_enabled());
    EXPECT_FALSE(c10::GradMode::is_enabled());
}

// Three seconds through the full network in small pieces and blocks, and with
// the default sizes, against the whole computation written out with plain operators.
TEST_F(WavLMModelTest, PiecesAndBlocksMatchTheStraightforwardForward) {
    // The extra 77 samples make the length uneven; (48077 - 400) / 320 + 1 still rounds down to
    // 149 frames.
    const torch::Tensor x = samples(3 * 16000 + 77);
    torch::Tensor expected;
    {
        torch::NoGradGuard no_grad;
        expected = timbre::wavlm::reference::model(*model(), x);
    }
    ASSERT_EQ(expected.sizes(), (std::vector<int64_t>{1, 149, 1024}));
    timbre::wavlm::BlockSizes small;
    small.attention = {13, 64};
    small.encoder_frames = 17;
    // Neither 29 nor 31 divides 149, so the last block is shorter than the rest: 149 = 5 * 29 + 4
    // and 4 * 31 + 25.
    small.positional_frames = 29;
    small.feed_forward_frames = 31;
    EXPECT_LT(relative_l2(model()->forward(x, small), expected), 1e-5);
    EXPECT_LT(relative_l2(model()->forward(x), expected), 1e-5);
}

// Twenty seconds: 999 frames, so key tiles lie wholly beyond the bias's band
// of 800 frames and take its one value per side.
TEST_F(WavLMModelTest, InputsPastTheBiasBandMatchTheStraightforwardForward) {
    const torch::Tensor x = samples(20 * 16000);
    torch::Tensor expected;
    {
        torch::NoGradGuard no_grad;
        expected = timbre::wavlm::reference::model(*model(), x);
    }
    ASSERT_EQ(expected.sizes(), (std::vector<int64_t>{1, 999, 1024}));
    timbre::wavlm::BlockSizes small;
    // The other sizes keep their defaults, so this run varies the attention alone.
    small.attention = {37, 64};
    EXPECT_LT(relative_l2(model()->forward(x, small), expected), 1e-5);
    EXPECT_LT(relative_l2(model()->forward(x), expected), 1e-5);
}

TEST_F(WavLMModelTest, ZeroPositionalKernelStaysFinite) {
    torch::Tensor& v = model()->pos_conv_weight_v;
    // clone is needed: detach alone shares the storage that zero_ is about to clear.
    const torch::Tensor kept = v.detach().clone();
    {
        torch::NoGradGuard no_grad;
        v.zero_();
    }
    const torch::Tensor out = model()->forward(samples(1200));
    {
        torch::NoGradGuard no_grad;
        // Put back before the assertions, because a failed ASSERT_EQ returns at once and the
        // shared network would stay changed for later tests.
        v.copy_(kept);
    }
    ASSERT_EQ(out.sizes(), (std::vector<int64_t>{1, 3, 1024}));
    // A zero kernel has norm 0, and 0 / 0 would be NaN.
    EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
}

} // namespace
