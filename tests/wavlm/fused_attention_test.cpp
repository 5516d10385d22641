// The fused attention kernels against the straightforward computation:
// whole scores, the whole gated bias, softmax, weighted sum.
#include <string>
#include <vector>

#include "support/test_support.h"
#include "kernels/fused_attention.h"

namespace {

using timbre::test::relative_l2;
using timbre::kernels::AttentionKernel;
using timbre::kernels::AttentionTiles;
using timbre::kernels::fused_attention;
using timbre::kernels::GatedBias;

constexpr int64_t kHeads = 3;
constexpr int64_t kDim = 64; // the vector kernels' head width

enum class BiasForm { none, whole, by_offset, by_offset_constant_beyond };

// softmax(q k^T / sqrt(D) + gate * bias) v, [T, H, D], in float64.
torch::Tensor straightforward(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                              const torch::Tensor& gate, const torch::Tensor& whole_bias) {
    const torch::Tensor qd = q.to(torch::kDouble);
    torch::Tensor scores = torch::matmul(qd, k.to(torch::kDouble).transpose(1, 2)) / std::sqrt(double(q.size(2)));
    if (gate.defined()) {
        scores = scores + gate.to(torch::kDouble).unsqueeze(2) * whole_bias.to(torch::kDouble);
    }
    return torch::matmul(torch::softmax(scores, -1), v.to(torch::kDouble)).transpose(0, 1).to(torch::kFloat);
}

// Offset values [H, 2T - 1], constant from `constant_beyond` on when it is positive.
torch::Tensor offset_values(int64_t frames, int64_t constant_beyond) {
    torch::Tensor values = 4.0 * torch::randn({kHeads, 2 * frames - 1});
    if (constant_beyond > 0 && constant_beyond < frames) {
        const int64_t run = frames - constant_beyond; // offsets on each side at or beyond it
        values.narrow(1, 0, run).copy_(values.narrow(1, 0, 1).expand({kHeads, run}));
        values.narrow(1, 2 * frames - 1 - run, run).copy_(values.narrow(1, 2 * frames - 2, 1).expand({kHeads, run}));
    }
    return values;
}

// [H, T, T] from the offset form: row i is the T values from T - 1 - i.
torch::Tensor whole_of(const torch::Tensor& values, int64_t frames) {
    return values.unfold(1, frames, 1).flip({1}).contiguous();
}

struct Case {
    int64_t frames;
    timbre::kernels::AttentionTiles tiles;
    BiasForm form;
};

// Lengths off every tile size, tiles from one query and 64 keys up, far tiles
// before, after and on both sides of the band.
// Packed keys and values of 1 byte mean one head at a time.
const Case kCases[] = {
    {1, {96, 256}, BiasForm::by_offset},
    {37, {7, 64, 1}, BiasForm::whole},
    {37, {96, 256}, BiasForm::none},
    {130, {1, 64}, BiasForm::by_offset},
    {130, {13, 64, 1}, BiasForm::by_offset_constant_beyond},
    {301, {6, 64}, BiasForm::by_offset_constant_beyond},
    {301, {50, 128, 1}, BiasForm::by_offset_constant_beyond},
    {301, {96, 256}, BiasForm::whole},
    {333, {17, 100, 1}, BiasForm::by_offset},
};

constexpr int64_t kConstantBeyond = 70;

std::string name_of(const Case& c) {
    return std::to_string(c.frames) + " frames, tiles " + std::to_string(c.tiles.queries) + " x " +
           std::to_string(c.tiles.keys) + ", bias form " + std::to_string(static_cast<int>(c.form));
}

struct Inputs {
    torch::Tensor q, k, v;
    timbre::kernels::GatedBias bias;
    torch::Tensor whole; // the bias as the reference adds it
};

// Widely spread scores: q and k of standard deviation 5 give scores of
// standard deviation 25 (after the 1 / sqrt(D)), and biases of up to about 24,
// so each softmax is nearly one-hot and a row's maximum can lie in any tile.
Inputs inputs_of(const Case& c, uint64_t seed) {
    torch::manual_seed(seed);
    Inputs in;
    // Strided views of one [T, 3, H, D] product, as the layer hands them over.
    const torch::Tensor qkv = torch::randn({c.frames, 3, kHeads, kDim});
    const auto part = [&](int64_t i) { return qkv.select(1, i).transpose(0, 1); };
    in.q = 5.0 * part(0);
    in.k = 5.0 * part(1);
    in.v = part(2);
    if (c.form == BiasForm::none) {
        return in;
    }
    in.bias.gate = torch::rand({kHeads, c.frames}) + 1.0;
    const bool constant = c.form == BiasForm::by_offset_constant_beyond;
    const torch::Tensor values = offset_values(c.frames, constant ? kConstantBeyond : 0);
    in.whole = whole_of(values, c.frames);
    in.bias.values = c.form == BiasForm::whole ? in.whole : values;
    in.bias.constant_beyond = constant ? kConstantBeyond : 0;
    return in;
}

TEST(FusedAttention, EveryKernelMatchesTheStraightforwardComputation) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(name_of(c));
        const Inputs in = inputs_of(c, 71 + static_cast<uint64_t>(c.frames));
        const torch::Tensor expected = straightforward(in.q, in.k, in.v, in.bias.gate, in.whole);
        for (timbre::kernels::AttentionKernel kernel : {timbre::kernels::AttentionKernel::fastest, timbre::kernels::AttentionKernel::portable, timbre::kernels::AttentionKernel::framework}) {
            SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)));
            const torch::Tensor out = timbre::kernels::fused_attention(in.q, in.k, in.v, in.bias, c.tiles, kernel);
            ASSERT_EQ(out.sizes(), (std::vector<int64_t>{c.frames, kHeads, kDim}));
            ASSERT_EQ(out.scalar_type(), torch::kFloat);
            EXPECT_LT(relative_l2(out, expected), 1e-5);
        }
    }
}

TEST(FusedAttention, TheCaseTellsBiasAndItsFarValuesApart) {
    // The far tiles carry their bias: dropping it, or the gate, changes the result.
    const Case c{301, {6, 64}, BiasForm::by_offset_constant_beyond};
    const Inputs in = inputs_of(c, 81);
    const torch::Tensor expected = straightforward(in.q, in.k, in.v, in.bias.gate, in.whole);
    torch::Tensor near_only = in.whole.clone();
    const torch::Tensor i = torch::arange(c.frames).unsqueeze(1);
    const torch::Tensor j = torch::arange(c.frames).unsqueeze(0);
    near_only.masked_fill_(((j - i).abs() >= kConstantBeyond).unsqueeze(0), 0.0);
    EXPECT_GT(relative_l2(straightforward(in.q, in.k, in.v, in.bias.gate, near_only), expected), 1e-2);
    EXPECT_GT(relative_l2(straightforward(in.q, in.k, in.v, torch::ones_like(in.bias.gate), in.whole), expected), 1e-2);
    EXPECT_LT(relative_l2(timbre::kernels::fused_attention(in.q, in.k, in.v, in.bias, c.tiles), expected), 1e-5);
}

TEST(FusedAttention, BFloat16InputsGiveFloatOutputNearTheirOwnValues) {
    // bfloat16 q, k and v; the reference takes the same rounded values in
    // float. The weights are rounded to bfloat16 for the second product, so
    // the bound is bfloat16's, not float32's.
    for (const Case& c : {Case{130, {13, 64, 1}, BiasForm::by_offset_constant_beyond}, Case{77, {96, 256}, BiasForm::none}}) {
        SCOPED_TRACE(name_of(c));
        Inputs in = inputs_of(c, 91);
        in.q = 0.2 * in.q; // scores of a few units: weights spread over many keys
        in.k = 0.2 * in.k;
        const torch::Tensor q = in.q.to(torch::kBFloat16);
        const torch::Tensor k = in.k.to(torch::kBFloat16);
        const torch::Tensor v = in.v.to(torch::kBFloat16);
        const torch::Tensor expected = straightforward(q, k, v, in.bias.gate, in.whole);
        const torch::Tensor out = timbre::kernels::fused_attention(q, k, v, in.bias, c.tiles);
        ASSERT_EQ(out.scalar_type(), torch::kFloat);
        EXPECT_LT(relative_l2(out, expected), 1e-2);
        EXPECT_LT(relative_l2(timbre::kernels::fused_attention(q, k, v, in.bias, c.tiles, timbre::kernels::AttentionKernel::portable), expected), 1e-5);
    }
}

TEST(FusedAttention, MismatchedInputsAreRefused) {
    const torch::Tensor q = torch::randn({2, 5, kDim});
    EXPECT_THROW(timbre::kernels::fused_attention(q, torch::randn({2, 6, kDim}), q, {}), c10::Error);
    EXPECT_THROW(timbre::kernels::fused_attention(q, q.to(torch::kDouble), q, {}), c10::Error);
    timbre::kernels::GatedBias wrong;
    wrong.gate = torch::ones({2, 5});
    wrong.values = torch::zeros({2, 8});
    EXPECT_THROW(timbre::kernels::fused_attention(q, q, q, wrong), c10::Error);
}

} // namespace
