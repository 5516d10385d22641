// bfloat16 products against float on speech: two synthetic voices (espeak-ng)
// through the full-size test networks (seeded weights), each loaded once in
// either precision by the converter's loader with its WavLM companion.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/audio_io.h"
#include "base/load_options.h"
#include "audio_io/converter_input.h"
#include "freevc/freevc.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

using timbre::test::relative_l2;
using timbre::test::TempDir;

// The suite synthesises one wav per voice with espeak-ng, turns each into a tensor, writes a set
// of test models to a temporary directory and loads the same manifest and WavLM checkpoint twice,
// once per precision. The tests run both contexts on the same speech and hold the bfloat16 result
// to the float32 one, first for WavLM features, then for converted audio. All of this is static
// state, built once before the first test. The tensors are stored in the order of kVoices, so one
// index serves both.
struct Voice {
    const char* name;
    // Placed between single quotes in a shell command, so it must hold no apostrophe.
    const char* text;
};

// The demo's two voices.
const Voice kVoices[] = {
    {"en-us", "The quick brown fox jumps over the lazy dog, and then it runs away into the forest."},
    {"en-gb+f4", "She sells sea shells by the sea shore, every single summer morning."},
};

class Bfloat16Speech : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        for (const Voice& voice : kVoices) {
            const std::string path = dir->path(std::string(voice.name) + ".wav");
            const std::string command =
                "espeak-ng -v '" + std::string(voice.name) + "' -s 150 -w '" + path + "' '" + voice.text + "'";
            // Recorded instead of asserted: the early return leaves both contexts null, and SetUp
            // then fails each test with this message.
            if (std::system(command.c_str()) != 0) {
                setup_failure = "espeak-ng did not synthesise the test speech (" + command + "); it is needed here";
                return;
            }
            const audio_io::Audio audio = audio_io::read_wav(path);
            // The clone gives the stored tensor its own memory, as `audio` ends with this
            // iteration.
            speech.push_back(
                audio_io::converter_input(audio.samples, audio.sample_rate, audio.channels, voice.name, audio_io::Resampling::band_limited)
                    .clone());
        }
        model_tools::TestModelPaths paths;
        model_tools::make_test_models(dir->root(), 5, paths);
        const std::optional<std::filesystem::path> wavlm = std::filesystem::path(paths.wavlm_checkpoint);
        LoadOptions options;
        // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
        float32 = load(paths.freevc_manifest, wavlm, options).release();
        options.precision = TIMBRE_PRECISION_BFLOAT16;
        bfloat16 = load(paths.freevc_manifest, wavlm, options).release();
    }
    // Deleting null does nothing, so this also serves a setup that stopped early.
    static void TearDownTestSuite() {
        delete float32;
        delete bfloat16;
        delete dir;
        speech.clear();
    }
    // A failed assertion here skips the test body, which dereferences both contexts and their
    // WavLM. The recorded failure comes first because it explains the null pointers after it.
    void SetUp() override {
        ASSERT_TRUE(setup_failure.empty()) << setup_failure;
        ASSERT_NE(float32, nullptr);
        ASSERT_NE(bfloat16, nullptr);
        ASSERT_NE(float32->wavlm, nullptr) << float32->wavlm_failure;
        ASSERT_NE(bfloat16->wavlm, nullptr) << bfloat16->wavlm_failure;
    }

    static TempDir* dir;
    static std::string setup_failure;
    static std::vector<torch::Tensor> speech; // 16 kHz mono, one per voice
    static FreeVCContext* float32;
    static FreeVCContext* bfloat16;
};

TempDir* Bfloat16Speech::dir = nullptr;
std::string Bfloat16Speech::setup_failure;
std::vector<torch::Tensor> Bfloat16Speech::speech;
FreeVCContext* Bfloat16Speech::float32 = nullptr;
FreeVCContext* Bfloat16Speech::bfloat16 = nullptr;

TEST_F(Bfloat16Speech, FeaturesStayCloseInEveryFrame) {
    for (size_t i = 0; i < speech.size(); ++i) {
        SCOPED_TRACE(kVoices[i].name);
        const torch::Tensor expected = wavlm::extract_features(*float32->wavlm, speech[i]);
        const torch::Tensor features = wavlm::extract_features(*bfloat16->wavlm, speech[i]);
        ASSERT_EQ(features.scalar_type(), torch::kFloat);
        ASSERT_EQ(features.sizes(), expected.sizes());
        const double difference = relative_l2(features, expected);
        // One cosine per frame, and the worst counts. In 400 frames of equal norm, a single frame
        // at cosine 0.99 adds only about 0.007 to the relative L2, which the bound of 2e-2 would
        // let through.
        const double least_cosine = torch::cosine_similarity(features, expected, 1).min().item<double>();
        std::cout << kVoices[i].name << ": " << expected.size(0) << " frames, features relative L2 " << difference
                  << ", least frame cosine " << least_cosine << std::endl;
        EXPECT_LE(difference, 2e-2);
        EXPECT_GE(least_cosine, 0.999);
    }
}

TEST_F(Bfloat16Speech, ConvertedAudioStaysClose) {
    // Each voice's words in the other's voice.
    for (size_t i = 0; i < speech.size(); ++i) {
        SCOPED_TRACE(kVoices[i].name);
        const torch::Tensor& source = speech[i];
        // Holds for exactly two voices: 0 takes 1 and 1 takes 0. A third would make the index wrap
        // round.
        const torch::Tensor& target = speech[1 - i];
        const Waveform expected = convert(*float32, source, target);
        const Waveform audio = convert(*bfloat16, source, target);
        ASSERT_EQ(audio.count, expected.count);
        const double difference = relative_l2(audio.tensor(), expected.tensor());
        std::cout << kVoices[i].name << " in the voice of " << kVoices[1 - i].name << ": " << expected.count
                  << " samples, audio relative L2 " << difference << std::endl;
        // 5e-2 puts the error about 26 dB below the float32 audio.
        EXPECT_LE(difference, 5e-2);
    }
}

} // namespace
} // namespace timbre::freevc
