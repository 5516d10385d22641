// The transformer's hidden states through the C interface, on a small
// network: the last one is the features bit for bit, every one matches the
// computation written out step by step, and the one-pass form gives what the
// layer-by-layer calls give.
#include <cstdlib>
#include <string>
#include <vector>

#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/reference_wavlm.h"
#include "wavlm/wavlm_context.h"

namespace {

using timbre::test::relative_l2;
using timbre::test::StderrCapture;
using timbre::test::tensors_identical;

// States are numbered from 0, the transformer's input, to kLayers, the last layer's output, so
// there are kLayers + 1 = 4 of them.
constexpr int64_t kLayers = 3;
constexpr int64_t kEmbed = 64;

// A context around a seeded three-layer network with every parameter drawn
// (layer norms, gates and the bias table included), as the loader leaves one.
WavLMContext& small_context() {
    // Built on the first call, then shared by every test and never freed. The tests compare
    // results across calls, so nothing may change its parameters afterwards.
    static WavLMContext* context = [] {
        auto* made = new WavLMContext();
        made->model = timbre::wavlm::WavLMModel(timbre::wavlm::WavLMShape{kEmbed, 96, 16, kLayers});
        timbre::model_tools::fill_test_parameters(*made->model, 41);
        // The in-place draw below writes to parameters that require gradients, which autograd
        // refuses while it is recording.
        torch::NoGradGuard no_grad;
        for (const auto& layer : *made->model->encoder_layers) {
            auto& attention = *layer->as<timbre::wavlm::WavLMEncoderLayerImpl>()->self_attn;
            // With grep_a at 0 the gate would be 2 - gate_a and its second half would have no
            // effect. Values from 0 to 2 bring both halves in and keep the gate between 1 and 3.
            attention.grep_a.uniform_(0.0, 2.0);
        }
        made->model->eval();
        return made;
    }();
    return *context;
}

std::vector<float> test_samples(int64_t count) {
    // Seeding on each call makes the samples depend on the count alone, so repeated calls with one
    // count give the same signal.
    torch::manual_seed(42);
    const torch::Tensor samples = 0.1 * torch::randn({count});
    return std::vector<float>(samples.data_ptr<float>(), samples.data_ptr<float>() + count);
}

// The C interface's block as a [frames, dim] tensor (copied, the block freed).
torch::Tensor taken(float* block, int32_t frames, int32_t dim) {
    // ASSERT_NE returns without a value and so can't be used in a function that returns a tensor;
    // the null case is reported here and then ends in an undefined tensor.
    EXPECT_NE(block, nullptr) << (timbre_last_error() != nullptr ? timbre_last_error() : "");
    if (block == nullptr) {
        return {};
    }
    // from_blob only borrows the memory, so the clone has to be made before the block is freed.
    torch::Tensor values = torch::from_blob(block, {frames, dim}, torch::kFloat).clone();
    std::free(block);
    return values;
}

torch::Tensor layer_features(const std::vector<float>& samples, int32_t layer) {
    int32_t dim = 0;
    int32_t frames = 0;
    float* block = wavlm_extract_layer_features(&small_context(), samples.data(),
                                                static_cast<int32_t>(samples.size()), layer, &dim, &frames);
    return taken(block, frames, dim);
}

// 400 samples are the fewest that give a frame, and they give exactly one. 16123 give (16123 -
// 400) / 320 + 1 = 50 frames with 43 samples left over, so the length is off the frame grid.
const int64_t kSampleCounts[] = {400, 16000 + 123};

TEST(LayerFeatures, LastLayerIsTheFeaturesBitForBit) {
    StderrCapture quiet;
    for (int64_t count : kSampleCounts) {
        SCOPED_TRACE(std::to_string(count) + " samples");
        const std::vector<float> samples = test_samples(count);
        int32_t dim = 0;
        int32_t frames = 0;
        float* block =
            wavlm_extract_features(&small_context(), samples.data(), static_cast<int32_t>(count), &dim, &frames);
        const torch::Tensor features = taken(block, frames, dim);
        ASSERT_EQ(features.size(0), (count - 400) / 320 + 1);
        ASSERT_EQ(features.size(1), kEmbed);
        EXPECT_TRUE(tensors_identical(layer_features(samples, kLayers), features));
    }
}

TEST(LayerFeatures, EveryLayerMatchesTheStepByStepComputation) {
    StderrCapture quiet;
    for (int64_t count : kSampleCounts) {
        SCOPED_TRACE(std::to_string(count) + " samples");
        const std::vector<float> samples = test_samples(count);
        torch::NoGradGuard no_grad;
        // The tensor shares the vector's memory, so samples must outlive it. from_blob takes a
        // non-const pointer, hence the cast; the reference only reads the values.
        const torch::Tensor input = torch::from_blob(const_cast<float*>(samples.data()), {1, count}, torch::kFloat);
        const std::vector<torch::Tensor> expected =
            timbre::wavlm::reference::hidden_states(*small_context().model, input);
        ASSERT_EQ(expected.size(), static_cast<size_t>(kLayers + 1));
        for (int32_t layer = 0; layer <= kLayers; ++layer) {
            SCOPED_TRACE("layer " + std::to_string(layer));
            const torch::Tensor got = layer_features(samples, layer);
            ASSERT_EQ(got.sizes(), expected[static_cast<size_t>(layer)].select(0, 0).sizes());
            // The reference computes everything whole with plain operators, so rounding may differ
            // and a small relative error is allowed, where the other tests here ask for identical
            // bits.
            EXPECT_LT(relative_l2(got, expected[static_cast<size_t>(layer)].select(0, 0)), 1e-5);
            if (layer > 0) {
                // Each layer changes the state: a layer number that is off by one shows.
                EXPECT_GT(relative_l2(got, expected[static_cast<size_t>(layer - 1)].select(0, 0)), 1e-2);
            }
        }
    }
}

TEST(LayerFeatures, OnePassGivesEveryLayerBitForBit) {
    StderrCapture quiet;
    const std::vector<float> samples = test_samples(9000);
    int32_t layers = 0;
    int32_t dim = 0;
    int32_t frames = 0;
    float* block = wavlm_extract_all_layer_features(&small_context(), samples.data(),
                                                    static_cast<int32_t>(samples.size()), &layers, &dim, &frames);
    // A null block must end the test here, since the code below reads from it and frees it.
    ASSERT_NE(block, nullptr) << timbre_last_error();
    ASSERT_EQ(layers, kLayers + 1);
    ASSERT_EQ(dim, kEmbed);
    ASSERT_EQ(frames, (9000 - 400) / 320 + 1);
    // The layer is the outermost dimension: 9000 samples give 27 frames, so the block is [4, 27,
    // 64] and each layer's frames lie together.
    const torch::Tensor all = torch::from_blob(block, {layers, frames, dim}, torch::kFloat).clone();
    std::free(block);
    for (int32_t layer = 0; layer <= kLayers; ++layer) {
        SCOPED_TRACE("layer " + std::to_string(layer));
        EXPECT_TRUE(tensors_identical(all.select(0, layer), layer_features(samples, layer)));
    }
}

} // namespace
