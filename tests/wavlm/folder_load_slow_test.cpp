// WavLM Large at its real size from a model folder: the authors' checkpoint
// converted by convert-model gives the checkpoint's features bit for bit,
// and a folder written by the transformers library gives the library's
// hidden states at every layer.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/bfloat16_support.h"
#include "base/load_options.h"
#include "model_tools/test_models.h"
#include "model_tools/transformers_folder_writer.h"
#include "support/test_support.h"
#include "wavlm/transformers_folder.h"
#include "wavlm/wavlm.h"

namespace timbre::wavlm {
namespace {

TEST(FolderLoadSlow, TheConvertedCheckpointGivesTheSameFeaturesBitForBit) {
    timbre::test::TempDir dir;
    WavLMModel network(EncoderConfig::wavlm_large());
    model_tools::fill_test_parameters(*network, 11);
    model_tools::write_wavlm_test_checkpoint(dir.path("wavlm.pt"), *network);
    network = WavLMModel(nullptr);
    EXPECT_GT(model_tools::convert_wavlm_checkpoint(dir.path("wavlm.pt"), dir.path("folder")), 0);

    const torch::Tensor samples = model_tools::test_signal(5);
    for (const bool bfloat16 : {false, true}) {
        LoadOptions options;
        options.precision = bfloat16 ? TIMBRE_PRECISION_BFLOAT16 : TIMBRE_PRECISION_FLOAT32;
        if (bfloat16 && !cpu_runs_bfloat16()) {
            std::printf("bfloat16 not compared: this CPU does not run bfloat16 products\n");
            continue;
        }
        const torch::Tensor from_checkpoint = extract_all_layer_features(*load(dir.path("wavlm.pt"), options), samples);
        const torch::Tensor from_folder = extract_all_layer_features(*load(dir.path("folder"), options), samples);
        EXPECT_TRUE(timbre::test::tensors_identical(from_folder, from_checkpoint)) << "bfloat16 " << bfloat16;
    }
}

TEST(FolderLoadSlow, ATransformersWavLMLargeGivesTheLibrarysHiddenStates) {
    timbre::test::TempDir dir;
    const std::vector<test::TransformersFolder> made = test::transformers_folders({"wavlm-large-full"}, dir.root());
    if (made[0].folder.empty()) {
        GTEST_SKIP() << made[0].missing;
    }
    const torch::Tensor all = extract_all_layer_features(*load(made[0].folder, LoadOptions{}), made[0].samples);
    ASSERT_EQ(all.size(0), 25);
    for (int64_t layer = 0; layer < 25; ++layer) {
        EXPECT_LT(timbre::test::relative_l2(all[layer], made[0].states.at(static_cast<size_t>(layer))), 1e-5)
            << "layer " << layer;
    }
}

} // namespace
} // namespace timbre::wavlm
