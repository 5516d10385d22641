// The root's parameter tree: the names, order and shapes that checkpoints
// are matched against.
#include "freevc_network/freevc_model.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

namespace timbre::freevc {
namespace {

using Shape = std::vector<int64_t>;

struct ExpectedParameter {
    std::string name;
    Shape shape;
};

// Rows keep the order of the add calls, and that order is part of the expectation: row i is
// compared with parameter i of the model, so moving a call in expected_tree changes what is tested
// even when the set of names stays the same.
class ParameterTable {
public:
    void add(const std::string& name, Shape shape) { rows_.push_back({name, std::move(shape)}); }

    // A weight-normalised convolution: magnitude, direction, bias.
    void add_wn(const std::string& path, Shape g, Shape v, Shape bias) {
        // One call appends three rows in this order. The magnitude has one entry per slice along
        // the first dimension of v, which is why callers pass g as {n, 1, 1} with n equal to v's
        // leading size.
        add(path + ".weight_g", std::move(g));
        add(path + ".weight_v", std::move(v));
        add(path + ".bias", std::move(bias));
    }

    const std::vector<ExpectedParameter>& rows() const { return rows_; }

private:
    std::vector<ExpectedParameter> rows_;
};

// The index is appended directly, so the prefix has to bring its own trailing dot:
// at("flow.flows.", 2) gives "flow.flows.2".
std::string at(const std::string& prefix, int64_t index) { return prefix + std::to_string(index); }

// Expanded row by row from the network's published parameter table.
ParameterTable expected_tree() {
    ParameterTable t;
    t.add("enc_p.pre.weight", {192, 1024, 1});
    t.add("enc_p.pre.bias", {192});
    for (int64_t i = 0; i <= 15; ++i) {
        t.add_wn(at("enc_p.enc.in_layers.", i), {384, 1, 1}, {384, 192, 5}, {384});
    }
    for (int64_t i = 0; i <= 14; ++i) {
        t.add_wn(at("enc_p.enc.res_skip_layers.", i), {384, 1, 1}, {384, 192, 1}, {384});
    }
    // The last layer has no following layer to feed, so it yields 192 skip channels alone, where
    // the earlier ones yield 384 for residual and skip together.
    t.add_wn("enc_p.enc.res_skip_layers.15", {192, 1, 1}, {192, 192, 1}, {192});
    t.add("enc_p.proj.weight", {384, 192, 1});
    t.add("enc_p.proj.bias", {384});

    for (int64_t i = 0; i <= 2; ++i) {
        // The framework stacks the LSTM's four gate blocks in one matrix, so 256 hidden units give
        // 4 * 256 = 1024 rows. Layer 0 reads the 40 mel bands, while layers 1 and 2 read the 256
        // outputs of the layer below.
        t.add(at("enc_spk_ex.lstm.weight_ih_l", i), i == 0 ? Shape{1024, 40} : Shape{1024, 256});
        t.add(at("enc_spk_ex.lstm.weight_hh_l", i), {1024, 256});
        t.add(at("enc_spk_ex.lstm.bias_ih_l", i), {1024});
        t.add(at("enc_spk_ex.lstm.bias_hh_l", i), {1024});
    }
    t.add("enc_spk_ex.linear.weight", {256, 256});
    t.add("enc_spk_ex.linear.bias", {256});

    for (int64_t j = 0; j <= 3; ++j) {
        const std::string layer = at("flow.flows.", j);
        t.add(layer + ".pre.weight", {192, 96, 1});
        t.add(layer + ".pre.bias", {192});
        for (int64_t i = 0; i <= 3; ++i) {
            t.add_wn(at(layer + ".enc.in_layers.", i), {384, 1, 1}, {384, 192, 5}, {384});
        }
        for (int64_t i = 0; i <= 2; ++i) {
            t.add_wn(at(layer + ".enc.res_skip_layers.", i), {384, 1, 1}, {384, 192, 1}, {384});
        }
        t.add_wn(layer + ".enc.res_skip_layers.3", {192, 1, 1}, {192, 192, 1}, {192});
        // One convolution serves all four layers of the stack: each needs 2 * 192 = 384
        // conditioning channels, and 4 * 384 = 1536.
        t.add_wn(layer + ".enc.cond_layer", {1536, 1, 1}, {1536, 256, 1}, {1536});
        t.add(layer + ".post.weight", {96, 192, 1});
        t.add(layer + ".post.bias", {96});
    }

    t.add("dec.conv_pre.weight", {512, 192, 7});
    t.add("dec.conv_pre.bias", {512});
    t.add("dec.cond.weight", {512, 256, 1});
    t.add("dec.cond.bias", {512});
    const int64_t ups_in[] = {512, 256, 128, 64};
    const int64_t ups_kernel[] = {16, 16, 4, 4};
    for (int64_t i = 0; i <= 3; ++i) {
        const int64_t in = ups_in[i];
        const int64_t out = in / 2;
        // A transposed convolution stores its input channels first, so the magnitude follows in
        // while the bias follows out. For i = 0 that is v {512, 256, 16} with a bias of 256; for i
        // = 3 it is v {64, 32, 4} with a bias of 32.
        t.add_wn(at("dec.ups.", i), {in, 1, 1}, {in, out, ups_kernel[i]}, {out});
    }
    const int64_t block_kernel[] = {3, 7, 11};
    for (int64_t b = 0; b <= 11; ++b) {
        // Three blocks follow each upsampling stage and share its output width, one for each
        // kernel size. The width halves every three blocks: b = 7 gives c = 256 >> 2 = 64 and k =
        // block_kernel[1] = 7, and the last three blocks have the 32 channels that conv_post
        // reads.
        const int64_t c = 256 >> (b / 3);
        const int64_t k = block_kernel[b % 3];
        const std::string block = at("dec.resblocks.", b);
        for (const char* list : {".convs1.", ".convs2."}) {
            for (int64_t m = 0; m <= 2; ++m) {
                t.add_wn(at(block + list, m), {c, 1, 1}, {c, c, k}, {c});
            }
        }
    }
    t.add("dec.conv_post.weight", {1, 32, 7});
    return t;
}

bool any_name_starts_with(const std::vector<std::string>& names, const std::string& prefix) {
    for (const auto& name : names) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the rest of the name. A full name works as a prefix too, but a
        // bare index is ambiguous: "dec.resblocks.1" would also match blocks 10 and 11.
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class FreeVCTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        torch::manual_seed(0);
        model = FreeVCModel();
        for (const auto& item : model->named_parameters()) {
            names.push_back(item.key());
        }
    }

    // Starts as an empty holder, so no weights are drawn until SetUp has fixed the seed.
    FreeVCModel model{nullptr};
    std::vector<std::string> names;
};

TEST_F(FreeVCTreeTest, ListsEveryParameterInOrderWithItsShape) {
    // rows() returns a reference into the temporary table, which is gone at the end of this
    // statement. The copy made by plain auto is what keeps the rows alive; binding a reference
    // here would leave it dangling.
    const auto expected = expected_tree().rows();
    // The parts add up as 100 + 14 + 124 + 233 = 471. This guards the table itself, so a slip in
    // its loops is not mistaken for a change in the model.
    ASSERT_EQ(expected.size(), 471u);
    const auto parameters = model->named_parameters();
    // Has to be fatal, since the loop indexes both lists with the same i.
    ASSERT_EQ(parameters.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        EXPECT_EQ(parameters[i].key(), expected[i].name);
        EXPECT_EQ(parameters[i].value().sizes().vec(), expected[i].shape) << expected[i].name;
        EXPECT_EQ(parameters[i].value().scalar_type(), torch::kFloat) << expected[i].name;
    }
}

TEST_F(FreeVCTreeTest, FirstLastAndAbsentNames) {
    ASSERT_EQ(names.size(), 471u);
    EXPECT_EQ(names.front(), "enc_p.pre.weight");
    EXPECT_EQ(names.back(), "dec.conv_post.weight");
    EXPECT_TRUE(any_name_starts_with(names, "flow.flows.3.post.bias"));
    EXPECT_TRUE(any_name_starts_with(names, "flow.flows.3.enc.cond_layer.weight_v"));
    EXPECT_TRUE(any_name_starts_with(names, "dec.resblocks.11.convs2.2.bias"));
    // The four flow entries are numbered 0 to 3 without gaps, so neither the next index nor a
    // higher one may appear.
    EXPECT_FALSE(any_name_starts_with(names, "flow.flows.4"));
    EXPECT_FALSE(any_name_starts_with(names, "flow.flows.6"));
    EXPECT_FALSE(any_name_starts_with(names, "dec.conv_post.bias"));
    EXPECT_FALSE(any_name_starts_with(names, "enc_p.enc.cond_layer"));
    EXPECT_TRUE(model->named_buffers().is_empty());
}

TEST_F(FreeVCTreeTest, PartsAreRegisteredInOrderAndReachableThroughTheHandles) {
    const auto children = model->named_children();
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0].key(), "enc_p");
    EXPECT_EQ(children[1].key(), "enc_spk_ex");
    EXPECT_EQ(children[2].key(), "flow");
    EXPECT_EQ(children[3].key(), "dec");
    // Comparing addresses shows that the registered child and the public handle are one object, so
    // weights written through the parameter tree are the ones that forward uses.
    EXPECT_EQ(children[0].value().get(), model->enc_p.get());
    EXPECT_EQ(children[1].value().get(), model->enc_spk_ex.get());
    EXPECT_EQ(children[2].value().get(), model->flow.get());
    EXPECT_EQ(children[3].value().get(), model->dec.get());

    EXPECT_EQ(model->enc_p->parameters().size(), 100u);
    EXPECT_EQ(model->enc_spk_ex->parameters().size(), 14u);
    // Each flow entry holds 2 + 12 + 12 + 3 + 2 = 31 tensors, and four of them make 124.
    EXPECT_EQ(model->flow->parameters().size(), 124u);
    EXPECT_EQ(model->dec->parameters().size(), 233u);
}

TEST_F(FreeVCTreeTest, UnloadedRootRunsTheConversionPathEndToEnd) {
    torch::NoGradGuard no_grad;
    model->eval();
    for (const int64_t frames : {1, 2}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        // The mel length is independent of the feature length, because the speaker encoder reduces
        // any number of frames to a single embedding.
        const auto mels = torch::randn({1, 40, 5});
        const auto features = torch::randn({1, 1024, frames});
        const auto speaker = model->enc_spk_ex->forward(mels);
        const auto [mean, log_scale] = model->enc_p->forward(features);
        const auto latent = model->flow->forward(mean, speaker, /*reverse=*/true);
        const auto wave = model->dec->forward(latent, speaker);
        EXPECT_EQ(log_scale.sizes().vec(), (Shape{1, 192, frames}));
        // Each feature frame becomes 480 samples, so two frames must give 960. The weights are
        // random, which leaves shape and finiteness as the only things to check about the wave.
        EXPECT_EQ(wave.sizes().vec(), (Shape{1, 1, 480 * frames}));
        EXPECT_TRUE(torch::isfinite(wave).all().item<bool>());
    }
}

} // namespace
} // namespace timbre::freevc
