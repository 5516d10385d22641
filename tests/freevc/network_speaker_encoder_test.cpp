// Speaker encoder: unit-length, non-negative embeddings per batch entry.
#include "freevc_network/speaker_encoder.h"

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

class SpeakerEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        torch::manual_seed(60);
        encoder = SpeakerEncoder();
        encoder->eval();
    }

    SpeakerEncoder encoder{nullptr};
    // Lives as long as the fixture, so it covers the test bodies as well as SetUp. Gradient mode
    // has to be off for the in-place write to the bias in AllNegativeProjectionGivesTheZeroVector,
    // which autograd would otherwise reject on a leaf parameter.
    torch::NoGradGuard no_grad;
};

TEST_F(SpeakerEncoderTest, ParametersFollowTheLstmNaming) {
    std::vector<std::pair<std::string, Shape>> expected;
    for (int layer = 0; layer < 3; ++layer) {
        const std::string suffix = "_l" + std::to_string(layer);
        // Only layer 0 sees the 40 mel bands; the layers above take the 256 outputs of the one
        // below. Within a layer the order is both weights, then both biases, and the comparison by
        // position depends on it.
        expected.push_back({"lstm.weight_ih" + suffix, layer == 0 ? Shape{1024, 40} : Shape{1024, 256}});
        expected.push_back({"lstm.weight_hh" + suffix, {1024, 256}});
        expected.push_back({"lstm.bias_ih" + suffix, {1024}});
        expected.push_back({"lstm.bias_hh" + suffix, {1024}});
    }
    expected.push_back({"linear.weight", {256, 256}});
    expected.push_back({"linear.bias", {256}});
    const auto parameters = encoder->named_parameters();
    ASSERT_EQ(parameters.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parameters[i].key(), expected[i].first);
        EXPECT_EQ(parameters[i].value().sizes().vec(), expected[i].second) << expected[i].first;
    }
}

TEST_F(SpeakerEncoderTest, EmbeddingsAreUnitLengthAndNonNegative) {
    const auto embedding = encoder->forward(torch::randn({3, 40, 20}));
    ASSERT_EQ(embedding.sizes().vec(), (Shape{3, 256, 1}));
    // Dropping the trailing dimension leaves {3, 256}, so the norm over dimension 1 yields one
    // length per batch entry.
    const auto lengths = embedding.squeeze(-1).norm(2, {1});
    EXPECT_LT((lengths - 1.0).abs().max().item<double>(), 1e-5) << lengths;
    EXPECT_GE(embedding.min().item<double>(), 0.0);
    // Three rows with a single positive entry each would pass both checks above with a count of
    // exactly 3, so the count has to be larger.
    EXPECT_GT((embedding > 0).sum().item<int64_t>(), 3); // not a degenerate result
}

TEST_F(SpeakerEncoderTest, AllNegativeProjectionGivesTheZeroVector) {
    // LSTM outputs stay between -1 and 1, so an offset of -1000 outweighs anything the freshly
    // initialised weights can add and every projected value is negative. Once those are cut to
    // zero the vector has length zero, and a plain division by that length would give NaN instead
    // of the zeros expected below.
    encoder->linear->bias.fill_(-1e3);
    const auto embedding = encoder->forward(torch::randn({2, 40, 5}));
    EXPECT_TRUE(tensors_identical(embedding, torch::zeros({2, 256, 1})));
}

TEST_F(SpeakerEncoderTest, SingleFrameIsAccepted) {
    const auto embedding = encoder->forward(torch::randn({2, 40, 1}));
    ASSERT_EQ(embedding.sizes().vec(), (Shape{2, 256, 1}));
    EXPECT_TRUE(torch::isfinite(embedding).all().item<bool>());
}

TEST_F(SpeakerEncoderTest, BatchEntriesAreIndependent) {
    const auto mels = torch::randn({3, 40, 12});
    const auto batched = encoder->forward(mels);
    for (int64_t b = 0; b < 3; ++b) {
        SCOPED_TRACE("entry " + std::to_string(b));
        // narrow keeps the batch dimension, so the lone entry still has shape {1, 40, 12}. The
        // comparison allows a small tolerance because a batched and a single run may round
        // differently.
        const auto alone = encoder->forward(mels.narrow(0, b, 1));
        EXPECT_LT(relative_l2(batched.narrow(0, b, 1), alone), 1e-5);
    }
}

// The final hidden state reads the whole sequence: the last frame matters.
TEST_F(SpeakerEncoderTest, EmbeddingDependsOnTheLastFrame) {
    const auto mels = torch::randn({1, 40, 6});
    auto changed = mels.clone();
    // Index 5 is the last of six frames. select returns a view, so the scaling lands in changed,
    // and the clone keeps mels as it was for the second run.
    changed.select(2, 5).mul_(-3.0);
    EXPECT_GT(relative_l2(encoder->forward(changed), encoder->forward(mels)), 1e-4);
}

TEST_F(SpeakerEncoderTest, OtherBandCountRaisesTheFrameworkError) {
    // The input weights of LSTM layer 0 have 40 columns, so 80 bands cannot be multiplied with
    // them.
    EXPECT_THROW(encoder->forward(torch::randn({1, 80, 4})), c10::Error);
}

} // namespace
} // namespace timbre::freevc
