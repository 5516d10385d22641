/*
 * Checks the speech encoder's attention in two ways. The bias tests fill the position table with
 * numbers that encode their own row, then read back which row compute_bias picked for a query and
 * key. The attention and layer tests run forward on seeded random input and compare it, by
 * relative L2 error, with a result put together from the reference functions or from the layer's
 * own submodules. Seeding comes before the layer is built, so random initial weights repeat along
 * with the input.
 */
#include <cmath>

#include "support/test_support.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "wavlm/reference_wavlm.h"

namespace {

using timbre::test::relative_l2;
using timbre::wavlm::WavLMAttention;
using timbre::wavlm::WavLMAttentionImpl;
using timbre::wavlm::WavLMEncoderLayerImpl;
namespace reference = timbre::wavlm::reference;

// Small layers: 16 heads (the gate's head count) of width 4.
constexpr int64_t kEmbed = 64;
constexpr int64_t kHeads = 16;
constexpr int64_t kHeadDim = 4;

// Table row r, head h holds r * 16 + h, so every looked-up value names its row.
WavLMAttention attention_with_numbered_table() {
    WavLMAttention attention(kEmbed, kHeads, true);
    torch::NoGradGuard no_grad;
    // A [320, 1] column plus a row of 16 head numbers broadcasts to the table's [320, 16]. The
    // largest entry is 319 * 16 + 15 = 5119, which a float holds exactly, so row_at can recover
    // rows without rounding.
    auto rows = torch::arange(320, torch::kFloat).unsqueeze(1) * kHeads;
    attention->relative_attention_bias->weight.copy_(rows + torch::arange(kHeads, torch::kFloat));
    return attention;
}

// The table row that the bias entry [0][h][i][j] was taken from.
int64_t row_at(const torch::Tensor& bias, int64_t head, int64_t query, int64_t key) {
    const float value = bias[0][head][query][key].item<float>();
    // The remainder must be the head itself, which shows the lookup did not mix up the head
    // dimension. For head 7, a value of 2599 leaves 7, and the integer division below gives row
    // 162.
    EXPECT_EQ(std::fmod(value, static_cast<float>(kHeads)), static_cast<float>(head));
    return static_cast<int64_t>(value) / kHeads;
}

TEST(RelativeBias, SingleFrameUsesRowZero) {
    auto attention = attention_with_numbered_table();
    const torch::Tensor bias = attention->compute_bias(1);
    ASSERT_EQ(bias.sizes(), (std::vector<int64_t>{1, kHeads, 1, 1}));
    for (int64_t h = 0; h < kHeads; ++h) {
        EXPECT_EQ(row_at(bias, h, 0, 0), 0);
    }
}

TEST(RelativeBias, ThreeFramesSeparateEarlierAndLaterKeys) {
    auto attention = attention_with_numbered_table();
    const torch::Tensor bias = attention->compute_bias(3);
    ASSERT_EQ(bias.sizes(), (std::vector<int64_t>{1, kHeads, 3, 3}));
    for (int64_t h = 0; h < kHeads; ++h) {
        // Key 2 lies after query 0, so the row is 160 + 2; the mirrored pair on the next line
        // stays in the lower half with row 2.
        EXPECT_EQ(row_at(bias, h, 0, 2), 162);
        EXPECT_EQ(row_at(bias, h, 2, 0), 2);
        EXPECT_EQ(row_at(bias, h, 0, 1), 161);
        EXPECT_EQ(row_at(bias, h, 1, 0), 1);
        for (int64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(row_at(bias, h, i, i), 0);
        }
    }
}

TEST(RelativeBias, DistancesMapToExactAndLogarithmicRows) {
    auto attention = attention_with_numbered_table();
    const torch::Tensor bias = attention->compute_bias(1001);
    ASSERT_EQ(bias.sizes(), (std::vector<int64_t>{1, kHeads, 1001, 1001}));
    struct Case {
        int64_t distance;
        int64_t row; // on the side of earlier keys; later keys add 160
    };
    // Up to 80 the row equals the distance. Beyond that the rows fit 80 + floor(80 *
    // log10(distance / 80)), capped at 159: distance 83 gives 80 + floor(1.28) = 81, and 800 would
    // give 160 but stays at 159. The pairs 82/83 and 777/778 sit on either side of a step.
    const Case cases[] = {{0, 0},     {1, 1},     {79, 79},   {80, 80},   {81, 80},   {82, 80},  {83, 81},
                          {84, 81},   {85, 82},   {87, 82},   {88, 83},   {777, 158}, {778, 159}, {800, 159},
                          {1000, 159}};
    for (const Case& c : cases) {
        SCOPED_TRACE("distance " + std::to_string(c.distance));
        // Distance 0 is neither earlier nor later, so the diagonal expects row 0, not 160.
        const int64_t later_row = c.distance == 0 ? 0 : c.row + 160;
        for (int64_t h : {0, 7, 15}) {
            EXPECT_EQ(row_at(bias, h, c.distance, 0), c.row);  // key 'distance' frames before the query
            EXPECT_EQ(row_at(bias, h, 0, c.distance), later_row);
        }
    }
    // Away from the edge the row depends only on the distance.
    EXPECT_EQ(row_at(bias, 3, 500, 420), 80);
    EXPECT_EQ(row_at(bias, 3, 420, 500), 240);
}

// The undefined tensor is how a layer without a table says "no bias"; the plain attention test
// below passes it straight to forward.
TEST(RelativeBias, LayerWithoutTableGivesUndefinedBias) {
    WavLMAttention attention(kEmbed, kHeads, false);
    EXPECT_FALSE(attention->compute_bias(5).defined());
    EXPECT_TRUE(attention->relative_attention_bias.is_empty());
}

using timbre::wavlm::reference::linear;

torch::Tensor heads_of(const torch::Tensor& x) { return reference::heads_of(x, kHeads); }

struct AttentionInput {
    torch::Tensor x;
    torch::Tensor bias;
};

// Braces evaluate left to right, so x is drawn before the bias and a seed gives the same pair each
// time. The factor 5 makes the bias large enough to shift the softmax clearly, so a wrong gate
// shows in the output.
AttentionInput random_input(int64_t batch, int64_t frames) {
    return {torch::randn({batch, frames, kEmbed}), 5.0 * torch::randn({1, kHeads, frames, frames})};
}

TEST(Attention, WithoutBiasIsPlainScaledDotProductAttention) {
    torch::manual_seed(11);
    torch::NoGradGuard no_grad;
    WavLMAttention attention(kEmbed, kHeads, false);
    attention->grep_a.fill_(3.0); // the gate plays no part without a bias
    const AttentionInput in = random_input(2, 7);
    const torch::Tensor out = attention->forward(in.x, attention->compute_bias(7));
    ASSERT_EQ(out.sizes(), in.x.sizes());
    EXPECT_LT(relative_l2(out, reference::attention(*attention, in.x, {})), 1e-5);
}

TEST(Attention, GateComesFromTheLayerInputNotTheQuery) {
    torch::manual_seed(12);
    torch::NoGradGuard no_grad;
    WavLMAttention attention(kEmbed, kHeads, true);
    attention->grep_a.uniform_(0.0, 2.0);
    // Wide weights make the gate vary strongly with what it is fed, which keeps the two gate forms
    // below apart.
    attention->grep_linear->weight.normal_(0.0, 1.0);
    const AttentionInput in = random_input(2, 6);

    const torch::Tensor from_input = reference::gate(*attention, heads_of(in.x));
    const torch::Tensor from_query = reference::gate(*attention, heads_of(linear(attention->q_proj, in.x)));
    const torch::Tensor expected = reference::attention(*attention, in.x, from_input * in.bias);
    const torch::Tensor query_form = reference::attention(*attention, in.x, from_query * in.bias);
    // Without this guard the final check could pass for either form. The required gap of 1e-2 is a
    // thousand times the tolerance used on the output.
    ASSERT_GT(relative_l2(query_form, expected), 1e-2) << "the case must tell the two gate forms apart";

    const torch::Tensor out = attention->forward(in.x, in.bias);
    EXPECT_LT(relative_l2(out, expected), 1e-5);
}

// Gate sums of grep_linear fixed through its bias: gate_a = sigmoid(4 a), gate_b = sigmoid(4 b).
void fix_gate_sums(WavLMAttentionImpl& attention, double a, double b) {
    // With zero weights the eight outputs equal the bias whatever the input, four summing into
    // each gate. The writes are in place on parameters, so the caller must hold a NoGradGuard.
    attention.grep_linear->weight.zero_();
    attention.grep_linear->bias.narrow(0, 0, 4).fill_(a);
    attention.grep_linear->bias.narrow(0, 4, 4).fill_(b);
}

TEST(Attention, ZeroGrepAGivesGateTwoMinusGateA) {
    torch::manual_seed(13);
    torch::NoGradGuard no_grad;
    WavLMAttention attention(kEmbed, kHeads, true);
    fix_gate_sums(*attention, 0.25, -0.7);
    // The gate is gate_a * (gate_b * grep_a - 1) + 2, so a zero grep_a removes gate_b. Here gate_a
    // = sigmoid(4 * 0.25) = 0.731 and the gate is 1.269; swapping the two halves would give about
    // 1.943. The test leaves grep_a alone and so relies on a new layer starting with it at zero.
    const double gate = 2.0 - 1.0 / (1.0 + std::exp(-1.0));
    ASSERT_GT(gate, 1.0);
    ASSERT_LT(gate, 2.0);
    const AttentionInput in = random_input(1, 5);
    EXPECT_LT(relative_l2(attention->forward(in.x, in.bias), reference::attention(*attention, in.x, gate * in.bias)),
              1e-5);
}

TEST(Attention, SaturatedGatesWithGrepAOneGiveExactlyTwo) {
    torch::manual_seed(14);
    torch::NoGradGuard no_grad;
    WavLMAttention attention(kEmbed, kHeads, true);
    attention->grep_a.fill_(1.0);
    // sigmoid(400) rounds to exactly 1 in float, so the gate is 1 * (1 * 1 - 1) + 2 = 2.
    fix_gate_sums(*attention, 100.0, 100.0);
    const AttentionInput in = random_input(1, 5);
    const torch::Tensor doubled = reference::attention(*attention, in.x, 2.0 * in.bias);
    EXPECT_LT(relative_l2(attention->forward(in.x, in.bias), doubled), 1e-6);
}

TEST(Attention, BiasIsBroadcastOverTheBatch) {
    torch::manual_seed(15);
    torch::NoGradGuard no_grad;
    WavLMAttention attention(kEmbed, kHeads, true);
    const AttentionInput in = random_input(3, 4);
    const torch::Tensor together = attention->forward(in.x, in.bias);
    for (int64_t b = 0; b < 3; ++b) {
        // narrow keeps a batch dimension of size 1, so the same bias fits both calls. Each sample
        // must come out as it does alone, which also rules out a gate shared across the batch.
        const torch::Tensor alone = attention->forward(in.x.narrow(0, b, 1), in.bias);
        EXPECT_LT(relative_l2(together.narrow(0, b, 1), alone), 1e-5);
    }
}

TEST(EncoderLayer, IsPreNormAttentionAndFeedForwardWithResiduals) {
    torch::manual_seed(16);
    torch::NoGradGuard no_grad;
    WavLMEncoderLayerImpl layer(kEmbed, 96, kHeads, true);
    // A fresh layer norm has weight 1 and bias 0, so the two norms would be interchangeable;
    // changing one in each makes a swap visible.
    layer.self_attn_layer_norm->weight.normal_(1.0, 0.2);
    layer.final_layer_norm->bias.normal_(0.0, 0.2);
    const AttentionInput in = random_input(2, 5);

    // The residual adds the raw input, while attention, and with it the gate, sees the normalised
    // one.
    const torch::Tensor after_attention = in.x + layer.self_attn->forward(layer.self_attn_layer_norm->forward(in.x), in.bias);
    const torch::Tensor hidden = linear(layer.fc1, layer.final_layer_norm->forward(after_attention));
    // Exact GELU through erf, not the tanh approximation.
    const torch::Tensor gelu = 0.5 * hidden * (1.0 + torch::erf(hidden / std::sqrt(2.0)));
    const torch::Tensor expected = after_attention + linear(layer.fc2, gelu);

    const torch::Tensor out = layer.forward(in.x, in.bias);
    ASSERT_EQ(out.sizes(), in.x.sizes());
    EXPECT_LT(relative_l2(out, expected), 1e-5);
}

} // namespace
