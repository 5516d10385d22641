// The same weights as the authors' checkpoint and as a model folder of the
// transformers library's layout (model.safetensors, or pytorch_model.bin)
// fill the network alike and give the same features bit for bit; the
// folder's float32 weights are the mapped file's bytes, used in place.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/torch.h>

#include "base/status.h"
#include "model_tools/test_models.h"
#include "model_tools/transformers_folder_writer.h"
#include "support/test_support.h"
#include "speech_encoder/encoder_config.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/folder_weights.h"
#include "speech_encoder/state_dict_loader.h"
#include "speech_encoder/transformers_names.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::wavlm {
namespace {

using timbre::test::tensors_identical;

// WavLM Large's layout at a small size, every parameter drawn.
WavLMModel seeded_network() {
    WavLMModel network(WavLMShape{64, 96, 16, 2});
    model_tools::fill_test_parameters(*network, 7);
    torch::NoGradGuard no_grad;
    for (const auto& layer : *network->encoder_layers) {
        layer->as<WavLMEncoderLayerImpl>()->self_attn->grep_a.uniform_(0.0, 2.0);
    }
    network->eval();
    return network;
}

// The seeded network as the authors' checkpoint (wavlm.pt) and as a model folder (folder).
void write_both_formats(const timbre::test::TempDir& dir) {
    WavLMModel network = seeded_network();
    model_tools::write_wavlm_test_checkpoint(dir.path("wavlm.pt"), *network);
    model_tools::write_transformers_folder(dir.path("folder"), *network);
}

void expect_same_states(WavLMModel& a, WavLMModel& b) {
    const torch::Tensor samples = model_tools::test_signal(3).reshape({1, -1});
    std::vector<torch::Tensor> ours;
    a->hidden_states(samples, a->layer_count(), BlockSizes{},
                     [&](int64_t, const torch::Tensor& state) { ours.push_back(state.clone()); });
    int64_t index = 0;
    b->hidden_states(samples, b->layer_count(), BlockSizes{}, [&](int64_t layer, const torch::Tensor& state) {
        EXPECT_TRUE(tensors_identical(state, ours.at(static_cast<size_t>(layer)))) << "state " << layer;
        ++index;
    });
    EXPECT_EQ(index, a->layer_count() + 1);
}

TEST(FolderWeights, TheFolderAndTheCheckpointGiveTheSameFeatures) {
    timbre::test::TempDir dir;
    write_both_formats(dir);

    const EncoderConfig config = read_encoder_config(dir.path("folder") + "/config.json");
    EXPECT_EQ(config.hidden_size, 64);
    EXPECT_EQ(config.layers, 2);
    EXPECT_TRUE(config.stable_layer_norm);
    WavLMModel from_checkpoint(config);
    WavLMModel from_folder(config);
    from_checkpoint->eval();
    from_folder->eval();
    EXPECT_TRUE(fill_from_checkpoint(*from_checkpoint, dir.path("wavlm.pt")).complete());
    EXPECT_TRUE(fill_from_folder(*from_folder, dir.path("folder"), "wavlm").complete());
    expect_same_states(from_checkpoint, from_folder);

    // The fused projections stay fused; a lone weight is the mapped bytes themselves.
    const auto& attention = *from_folder->encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn;
    EXPECT_TRUE(attention.projections_fused());
    // fc1's weight and bias, then fc2's weight, lie one after another in the file.
    const auto& layer = from_folder->encoder_layers->at<WavLMEncoderLayerImpl>(0);
    const auto* fc1 = static_cast<const char*>(layer.fc1->weight.data_ptr());
    const auto* fc2 = static_cast<const char*>(layer.fc2->weight.data_ptr());
    EXPECT_EQ(fc2 - fc1, static_cast<std::ptrdiff_t>((96 * 64 + 96) * sizeof(float)))
        << "fc1 and fc2 are not the mapped bytes";
}

// Built for bfloat16, the fused q, k and v weights take the file's numbers
// converted as they are filled; the network then equals, bit for bit in
// every parameter and state, the one filled in float and converted after.
TEST(FolderWeights, ABfloat16FillEqualsAFloatFillConvertedAfter) {
    timbre::test::TempDir dir;
    write_both_formats(dir);
    const EncoderConfig config = read_encoder_config(dir.path("folder") + "/config.json");
    EncoderConfig converted_config = config;
    converted_config.bfloat16_projections = true;
    const auto fill = [&](WavLMModel& model, bool folder) {
        model->eval();
        const FillReport report = folder ? fill_from_folder(*model, dir.path("folder"), "wavlm")
                                         : fill_from_checkpoint(*model, dir.path("wavlm.pt"));
        EXPECT_TRUE(report.complete());
        model->use_bfloat16_products();
    };
    for (const bool folder : {true, false}) {
        WavLMModel converted_after(config);
        WavLMModel converted_in_fill(converted_config);
        fill(converted_after, folder);
        fill(converted_in_fill, folder);
        const auto after = converted_after->named_parameters();
        for (const auto& item : converted_in_fill->named_parameters()) {
            EXPECT_TRUE(tensors_identical(item.value(), after[item.key()])) << item.key() << (folder ? " (folder)" : "");
        }
        const auto& attention = *converted_in_fill->encoder_layers->at<WavLMEncoderLayerImpl>(0).self_attn;
        EXPECT_TRUE(attention.projections_fused());
        EXPECT_EQ(attention.q_proj->weight.scalar_type(), torch::kBFloat16);
        expect_same_states(converted_after, converted_in_fill);
    }
}

TEST(FolderWeights, APytorchModelBinFillsAsTheSafetensorsFileDoes) {
    timbre::test::TempDir dir;
    WavLMModel network = seeded_network();
    model_tools::write_transformers_folder(dir.path("folder"), *network);
    // The same tensors under the same names as a framework checkpoint whose root is the state dict.
    c10::Dict<std::string, torch::Tensor> state;
    const EncoderConfig config = read_encoder_config(dir.path("folder") + "/config.json");
    WavLMModel from_safetensors(config);
    from_safetensors->eval();
    ASSERT_TRUE(fill_from_folder(*from_safetensors, dir.path("folder"), "wavlm").complete());
    for (const auto& item : from_safetensors->named_parameters()) {
        state.insert(transformers_names(item.key(), "wavlm").back(), item.value().detach().clone());
    }
    const std::string bin_folder = dir.path("bin");
    std::filesystem::create_directories(bin_folder);
    std::filesystem::copy_file(dir.path("folder") + "/config.json", bin_folder + "/config.json");
    const std::vector<char> bytes = torch::jit::pickle_save(c10::IValue(state));
    timbre::test::write_bytes(bin_folder + "/pytorch_model.bin", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    WavLMModel from_bin(config);
    from_bin->eval();
    ASSERT_TRUE(fill_from_folder(*from_bin, bin_folder, "wavlm").complete());
    expect_same_states(from_safetensors, from_bin);
}

TEST(FolderWeights, AFolderWithoutWeightsIsRefusedByName) {
    timbre::test::TempDir dir;
    WavLMModel network = seeded_network();
    try {
        fill_from_folder(*network, dir.root(), "wavlm");
        FAIL() << "an empty folder filled the network";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_IO);
        EXPECT_NE(std::string(e.what()).find(dir.root()), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace timbre::wavlm
