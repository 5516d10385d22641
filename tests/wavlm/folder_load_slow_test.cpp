// The speech encoders at their real sizes from model folders: WavLM Base+
// and Large, HuBERT Base and wav2vec 2.0 Large (stable layer norm) written by
// the transformers library give its hidden states at every layer; WavLM
// Large gives the same features from a folder as from the same weights in
// the authors' checkpoint format, bit for bit, whichever way they were made.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/bfloat16_support.h"
#include "base/load_options.h"
#include "model_tools/test_models.h"
#include "model_tools/transformers_folder_writer.h"
#include "speech_encoder/encoder_config.h"
#include "speech_encoder/folder_weights.h"
#include "support/test_support.h"
#include "wavlm/transformers_folder.h"
#include "wavlm/wavlm.h"

namespace timbre::wavlm {
namespace {

const std::vector<std::string> kKinds = {"wavlm-base-plus-full", "wavlm-large-full", "hubert-base-full",
                                         "wav2vec2-large-stable-full"};

// The features of the checkpoint and of the folder, in float32 and (where the
// CPU runs it) bfloat16, are the same bit for bit.
void expect_same_features(const std::string& checkpoint, const std::string& folder) {
    const torch::Tensor samples = model_tools::test_signal(5);
    for (const bool bfloat16 : {false, true}) {
        if (bfloat16 && !cpu_runs_bfloat16()) {
            std::printf("bfloat16 not compared: this CPU does not run bfloat16 products\n");
            continue;
        }
        LoadOptions options;
        options.precision = bfloat16 ? TIMBRE_PRECISION_BFLOAT16 : TIMBRE_PRECISION_FLOAT32;
        const torch::Tensor from_checkpoint = extract_all_layer_features(*load(checkpoint, options), samples);
        const torch::Tensor from_folder = extract_all_layer_features(*load(folder, options), samples);
        EXPECT_TRUE(timbre::test::tensors_identical(from_folder, from_checkpoint)) << "bfloat16 " << bfloat16;
    }
}

TEST(FolderLoadSlow, TheConvertedCheckpointGivesTheSameFeaturesBitForBit) {
    timbre::test::TempDir dir;
    WavLMModel network(EncoderConfig::wavlm_large());
    model_tools::fill_test_parameters(*network, 11);
    model_tools::write_wavlm_test_checkpoint(dir.path("wavlm.pt"), *network);
    network = WavLMModel(nullptr);
    EXPECT_GT(model_tools::convert_wavlm_checkpoint(dir.path("wavlm.pt"), dir.path("folder")), 0);
    expect_same_features(dir.path("wavlm.pt"), dir.path("folder"));
}

// One run of the reference script per kind, kept for the suite (a full-size
// folder takes a while to make).
class FullSizeFolders : public ::testing::TestWithParam<std::string> {
protected:
    static const test::TransformersFolder& made(const std::string& kind) {
        if (!dir_) {
            dir_ = std::make_unique<timbre::test::TempDir>();
        }
        auto found = folders_.find(kind);
        if (found == folders_.end()) {
            found = folders_.emplace(kind, test::transformers_folders({kind}, dir_->root()).at(0)).first;
        }
        return found->second;
    }
    static void TearDownTestSuite() {
        folders_.clear();
        dir_.reset();
    }
    static std::unique_ptr<timbre::test::TempDir> dir_;
    static std::map<std::string, test::TransformersFolder> folders_;
};

std::unique_ptr<timbre::test::TempDir> FullSizeFolders::dir_;
std::map<std::string, test::TransformersFolder> FullSizeFolders::folders_;

TEST_P(FullSizeFolders, GiveTheLibrarysHiddenStatesAtEveryLayer) {
    const test::TransformersFolder& folder = made(GetParam());
    if (folder.folder.empty()) {
        GTEST_SKIP() << folder.missing;
    }
    const torch::Tensor all = extract_all_layer_features(*load(folder.folder, LoadOptions{}), folder.samples);
    ASSERT_EQ(all.size(0), static_cast<int64_t>(folder.states.size()));
    for (size_t layer = 0; layer < folder.states.size(); ++layer) {
        const torch::Tensor ours = all.select(0, static_cast<int64_t>(layer));
        ASSERT_EQ(ours.sizes(), folder.states[layer].sizes()) << "layer " << layer;
        EXPECT_LT(timbre::test::relative_l2(ours, folder.states[layer]), 1e-5) << "layer " << layer;
    }
}

INSTANTIATE_TEST_SUITE_P(Family, FullSizeFolders, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return timbre::test::test_name(info.param);
                         });

// The transformers library's WavLM Large folder, its weights written in the
// authors' checkpoint format: the two loads give the same features.
TEST_F(FullSizeFolders, AWavLMLargeFolderEqualsItsWeightsInTheCheckpointFormat) {
    const test::TransformersFolder& folder = made("wavlm-large-full");
    if (folder.folder.empty()) {
        GTEST_SKIP() << folder.missing;
    }
    const EncoderConfig config = read_encoder_config(folder.folder + "/config.json");
    ASSERT_TRUE(config.is_wavlm_large());
    timbre::test::TempDir dir;
    {
        WavLMModel network(config);
        ASSERT_TRUE(fill_from_folder(*network, folder.folder, config.model_type).complete());
        model_tools::write_wavlm_test_checkpoint(dir.path("wavlm.pt"), *network);
    }
    expect_same_features(dir.path("wavlm.pt"), folder.folder);
}

} // namespace
} // namespace timbre::wavlm
