// Model folders of the transformers library, one per layout of the family
// (WavLM Base+ and Large, HuBERT Base, wav2vec 2.0 Large with stable layer
// norm) in small sizes with random weights: the network their config.json
// describes gives the library's hidden states at every layer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/load_options.h"
#include "support/test_support.h"
#include "wavlm/transformers_folder.h"
#include "wavlm/wavlm.h"

namespace timbre::wavlm {
namespace {

const std::vector<std::string> kKinds = {"wavlm-base-plus", "wavlm-large", "hubert-base", "wav2vec2-large-stable"};

// One run of the reference script for the whole table.
class TransformersFolders : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<timbre::test::TempDir>();
        folders_ = test::transformers_folders(kKinds, dir_->root());
    }
    static void TearDownTestSuite() {
        folders_.clear();
        dir_.reset();
    }
    static std::unique_ptr<timbre::test::TempDir> dir_;
    static std::vector<test::TransformersFolder> folders_;
};

std::unique_ptr<timbre::test::TempDir> TransformersFolders::dir_;
std::vector<test::TransformersFolder> TransformersFolders::folders_;

TEST_P(TransformersFolders, GiveTheLibrarysHiddenStatesAtEveryLayer) {
    const test::TransformersFolder& made = folders_.at(GetParam());
    if (made.folder.empty()) {
        GTEST_SKIP() << made.missing;
    }
    const std::unique_ptr<WavLMContext> context = load(made.folder, LoadOptions{});
    const torch::Tensor all = extract_all_layer_features(*context, made.samples);
    ASSERT_EQ(all.size(0), static_cast<int64_t>(made.states.size()));
    for (size_t layer = 0; layer < made.states.size(); ++layer) {
        const torch::Tensor ours = all.select(0, static_cast<int64_t>(layer));
        ASSERT_EQ(ours.sizes(), made.states[layer].sizes()) << "layer " << layer;
        EXPECT_LT(timbre::test::relative_l2(ours, made.states[layer]), 1e-5) << "layer " << layer;
        // One layer alone gives the same state as the pass over all of them.
        EXPECT_TRUE(timbre::test::tensors_identical(
            extract_layer_features(*context, made.samples, static_cast<int64_t>(layer)), ours))
            << "layer " << layer;
    }
}

INSTANTIATE_TEST_SUITE_P(Family, TransformersFolders, ::testing::Range<std::size_t>(0, kKinds.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return timbre::test::test_name(kKinds[info.param]);
                         });

} // namespace
} // namespace timbre::wavlm
