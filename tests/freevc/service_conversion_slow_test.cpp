// Whole conversions through a full-size WavLM Large (untrained, seeded).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/freevc_context.h"
#include "model_tools/test_models.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"

namespace timbre::freevc {
namespace {

using namespace timbre::model_tools;

using timbre::test::StderrCapture;

// Copies the tensor out as 32-bit floats. The converted tensor needs a name because the pointers
// read its storage until the copy is done, and contiguous() makes a plain pointer walk follow the
// element order, also for slices.
std::vector<float> signal_of(const torch::Tensor& tensor) {
    const torch::Tensor values = tensor.to(torch::kFloat).contiguous();
    return std::vector<float>(values.data_ptr<float>(), values.data_ptr<float>() + values.numel());
}

// Holds one converter for the whole suite, built from two seeded networks, plus a source and a
// target signal. The tests share it, so one that changed the weights or signals would change the
// results of those after it.
class FreeVCConversion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated raw and never deleted here: the pointer is handed to the converter context
        // below, which carries it until the suite's unload.
        auto* wavlm = new WavLMContext;
        wavlm->model = wavlm::WavLMModel();
        fill_test_parameters(*wavlm->model, 1);
        wavlm->model->eval();
        wavlm->path = "untrained";
        FreeVCModel network;
        fill_test_parameters(*network, 2);
        // Evaluation mode switches off training-time randomness such as dropout, which the
        // byte-for-byte comparison of two conversions depends on.
        network->eval();
        context_ = new FreeVCContext(network, test::cpu(), test::speaker_filterbank(), wavlm);
        source_ = signal_of(test_signal(3));
        // 12000 samples are 0.75 seconds at 16 kHz, so source and target differ in length and a
        // mix-up of the two would show in the output count.
        target_ = signal_of(test_signal(4).slice(0, 0, 12000));
    }
    static void TearDownTestSuite() {
        // Swallows what the unload prints to stderr.
        StderrCapture quiet;
        freevc_unload(context_);
    }
    static FreeVCContext* context_;
    static std::vector<float> source_; // one second at 16 kHz
    static std::vector<float> target_;
};
FreeVCContext* FreeVCConversion::context_ = nullptr;
std::vector<float> FreeVCConversion::source_;
std::vector<float> FreeVCConversion::target_;

TEST_F(FreeVCConversion, OneSecondGivesTwentyThreeThousandFiveHundredTwentySamples) {
    // Runs with gradients on and off, since the conversion must give the same result shape in both
    // modes and leave the caller's mode as it found it.
    for (const bool gradients : {true, false}) {
        torch::AutoGradMode mode(gradients);
        int32_t out_count = 0;
        StderrCapture capture;
        float* output = freevc_convert_audio(context_, source_.data(), 16000, target_.data(),
                                             static_cast<int32_t>(target_.size()), &out_count);
        const std::string log = capture.text();
        ASSERT_NE(output, nullptr) << log;
        EXPECT_EQ(torch::GradMode::is_enabled(), gradients);
        // WavLM takes a 400-sample window every 320 samples: (16000 - 400) / 320 + 1 = 49 frames,
        // rounded down. At 480 output samples per frame that is 49 * 480 = 23520.
        EXPECT_EQ(out_count, 23520);
        // A reverse search limited to position 0 is a starts-with test: nothing may be logged
        // before the feature line.
        EXPECT_EQ(log.rfind("[freevc] SSL features: 49 frames x 1024 dim\n[freevc] ssl: shape=[1,1024,49] min=", 0),
                  0u)
            << log;
        const std::vector<std::string> order = {"[freevc] Target after trim: ", "[freevc] Speaker embedding: [1, 256, 1]\n",
                                                "[freevc] spk_emb: ", "[freevc] z_p_m: shape=[1,192,49]",
                                                "[freevc] z_p_logs: ", "[freevc] z (after flow): ",
                                                "[freevc] audio (decoder output): shape=[1,1,23520]"};
        // The search resumes where the last line was found, so the lines must appear in this
        // order, though others may stand between them.
        size_t at = 0;
        for (const std::string& line : order) {
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            at = found;
        }
        float peak = 0.0f;
        for (int32_t i = 0; i < out_count; ++i) {
            ASSERT_TRUE(std::isfinite(output[i]));
            peak = std::max(peak, std::fabs(output[i]));
        }
        // Two outcomes pass: an output that stays at or below 0.01, or one whose peak is 1 to
        // within 1e-6. A peak of 0.4 would fail.
        EXPECT_TRUE(peak <= 0.01f || std::fabs(peak - 1.0f) < 1e-6f) << peak;
        // The caller owns the returned buffer and gives it back through torch_free.
        torch_free(output);
    }
}

// Splitting the conversion at the speaker embedding must lose nothing: the 256 floats are all that
// the second half needs from the target. Equal bytes also require that a repeated conversion on
// the same context repeats itself exactly.
TEST_F(FreeVCConversion, EmbeddingThenConversionEqualsTheWholeConversion) {
    StderrCapture capture;
    int32_t whole_count = 0;
    float* whole = freevc_convert_audio(context_, source_.data(), 16000, target_.data(),
                                        static_cast<int32_t>(target_.size()), &whole_count);
    ASSERT_NE(whole, nullptr);
    float embedding[256];
    ASSERT_EQ(freevc_speaker_embedding(context_, target_.data(), static_cast<int32_t>(target_.size()), embedding), 0);
    int32_t chained_count = 0;
    float* chained = freevc_convert_with_embedding(context_, source_.data(), 16000, embedding, &chained_count);
    ASSERT_NE(chained, nullptr);
    // Fatal, because the byte comparison reads whole_count floats from both buffers.
    ASSERT_EQ(chained_count, whole_count);
    EXPECT_EQ(std::memcmp(whole, chained, sizeof(float) * static_cast<size_t>(whole_count)), 0);
    torch_free(whole);
    torch_free(chained);
}

TEST_F(FreeVCConversion, SourceShorterThanOneWavLMFrameFails) {
    for (const bool gradients : {true, false}) {
        torch::AutoGradMode mode(gradients);
        // Starts at 99 so that the 0 expected after the failure must have been written by the
        // call.
        int32_t out_count = 99;
        StderrCapture capture;
        // 399 samples are one short of WavLM's first 400-sample window, so not a single frame can
        // be formed.
        EXPECT_EQ(freevc_convert_audio(context_, source_.data(), 399, target_.data(),
                                       static_cast<int32_t>(target_.size()), &out_count),
                  nullptr);
        const std::string log = capture.text();
        EXPECT_EQ(out_count, 0);
        EXPECT_EQ(torch::GradMode::is_enabled(), gradients);
        // One failure, the converter's, carrying the WavLM unit's reason.
        const std::string text = freevc_get_last_error() != nullptr ? freevc_get_last_error() : "";
        // The message nests both layers: the converter's prefix first, then the WavLM unit's own,
        // and further on the offending sample count.
        EXPECT_EQ(text.rfind("WavLM feature extraction failed: Extract failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("399"), std::string::npos) << text;
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
        // The stored error and the logged line must carry the same text.
        EXPECT_NE(log.find("[freevc] ERROR: " + text + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("[wavlm] ERROR: "), std::string::npos) << log;
    }
}

TEST_F(FreeVCConversion, FileConversionWritesTwentyFourKilohertzMono) {
    timbre::test::TempDir dir;
    // One second of stereo at 44.1 kHz: mixed, then resampled to 16000 samples.
    const torch::Tensor mono44 = test_signal(5).view({1, 1, 16000});
    // Stretches 16000 samples to 44100, which is one second at the higher rate.
    const torch::Tensor resampled = torch::nn::functional::interpolate(
        mono44, torch::nn::functional::InterpolateFuncOptions().size(std::vector<int64_t>{44100}).mode(torch::kLinear).align_corners(false));
    // Stacking along dimension 1 gives {44100, 2}, and flattening that interleaves left and right.
    // The unequal gains of 0.5 and 0.3 average to 0.4, so taking one channel would not equal the
    // mix.
    const torch::Tensor stereo = torch::stack({resampled.flatten() * 0.5, resampled.flatten() * 0.3}, 1).flatten();
    std::vector<float> interleaved = signal_of(stereo);
    const std::string source = dir.path("source.wav");
    const std::string target = dir.path("target.wav");
    const std::string output = dir.path("out.wav");
    StderrCapture capture;
    // The count covers both channels, 88200 values, not 44100 frames.
    const AudioData source_audio = audio_from_floats(interleaved.data(), static_cast<int32_t>(interleaved.size()), 44100, 2);
    ASSERT_EQ(audio_write_wav(source.c_str(), &source_audio), 0);
    const AudioData target_audio = audio_from_floats(target_.data(), static_cast<int32_t>(target_.size()), 16000, 1);
    ASSERT_EQ(audio_write_wav(target.c_str(), &target_audio), 0);

    ASSERT_EQ(freevc_convert(context_, source.c_str(), target.c_str(), output.c_str()), 0);
    AudioData written{};
    ASSERT_EQ(audio_read_wav(output.c_str(), &written), 0);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[freevc] Mixed source: 2 channels -> mono\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[freevc] Resampled source: 44100Hz (44100) -> 16kHz (16000)\n"), std::string::npos) << log;
    // The target is already 16 kHz, so no resampling may be reported for it.
    EXPECT_EQ(log.find("Resampled target"), std::string::npos) << log;
    EXPECT_EQ(written.sample_rate, 24000);
    EXPECT_EQ(written.channels, 1);
    // The resampled second again gives 49 frames of 480 samples.
    EXPECT_EQ(written.num_samples, 480 * 49);
    audio_free(&written);
}

// The band-limited file conversion is the conversion of the input as
// audio_read_file and audio_resample give it, channels averaged first, up to
// the output's 16-bit steps.
TEST_F(FreeVCConversion, BandLimitedFileConversionIsTheConversionOfTheResampledSource) {
    timbre::test::TempDir dir;
    // 14700 samples are a third of a second at 44.1 kHz.
    const torch::Tensor mono = test_signal(6).slice(0, 0, 14700);
    const torch::Tensor stereo = torch::stack({mono * 0.5, mono * 0.3}, 1).flatten();
    std::vector<float> interleaved = signal_of(stereo);
    const std::string source = dir.path("source.flac");
    const std::string target = dir.path("target.wav");
    const std::string output = dir.path("out.wav");
    StderrCapture capture;
    const AudioData source_audio = audio_from_floats(interleaved.data(), static_cast<int32_t>(interleaved.size()), 44100, 2);
    ASSERT_EQ(audio_write_file(source.c_str(), &source_audio), 0);
    const AudioData target_audio = audio_from_floats(target_.data(), static_cast<int32_t>(target_.size()), 16000, 1);
    ASSERT_EQ(audio_write_wav(target.c_str(), &target_audio), 0);
    ASSERT_EQ(freevc_convert_files(context_, source.c_str(), target.c_str(), output.c_str(), TIMBRE_CONVERT_BAND_LIMITED),
              0);

    // The straightforward way: read, average, resample, convert.
    AudioData read{};
    ASSERT_EQ(audio_read_file(source.c_str(), &read), 0);
    // Sized by frames, since two interleaved samples collapse into one average.
    std::vector<float> averaged(static_cast<size_t>(read.num_frames));
    for (int32_t frame = 0; frame < read.num_frames; ++frame) {
        averaged[static_cast<size_t>(frame)] = (read.samples[2 * frame] + read.samples[2 * frame + 1]) / 2;
    }
    audio_free(&read);
    const AudioData mixed = audio_from_floats(averaged.data(), static_cast<int32_t>(averaged.size()), 44100, 1);
    AudioData resampled{};
    ASSERT_EQ(audio_resample(&mixed, 16000, &resampled), 0);
    // 14700 * 16000 / 44100 = 5333.3, rounded down.
    ASSERT_EQ(resampled.num_samples, 5333);
    // Copied out first, because the next line releases the resampled buffer.
    const std::vector<float> prepared(resampled.samples, resampled.samples + resampled.num_samples);
    audio_free(&resampled);
    AudioData target_read{};
    // The target is read back from its file, so the reference sees the same 16-bit values as the
    // file conversion.
    ASSERT_EQ(audio_read_file(target.c_str(), &target_read), 0);
    int32_t count = 0;
    float* expected = freevc_convert_audio(context_, prepared.data(), static_cast<int32_t>(prepared.size()),
                                           target_read.samples, target_read.num_samples, &count);
    // Released before the fatal check below, which would otherwise return and leak it.
    audio_free(&target_read);
    ASSERT_NE(expected, nullptr);

    AudioData written{};
    ASSERT_EQ(audio_read_wav(output.c_str(), &written), 0);
    // Fatal, since the loop indexes both buffers up to count.
    ASSERT_EQ(written.num_samples, count);
    double largest = 0;
    for (int32_t i = 0; i < count; ++i) {
        const float x = std::max(-1.0f, std::min(1.0f, expected[i]));
        // Repeats the path through the file: scale by 32767, cut towards zero, read back over
        // 32768. A sample of 0.5 becomes 16383.5, then 16383, then about 0.49997. With the same
        // steps on both sides, the difference must be exactly 0.
        const float quantised = static_cast<float>(static_cast<int16_t>(x * 32767.0f)) / 32768.0f;
        largest = std::max(largest, static_cast<double>(std::fabs(written.samples[i] - quantised)));
    }
    torch_free(expected);
    audio_free(&written);
    EXPECT_EQ(largest, 0.0) << capture.text();
}

} // namespace
} // namespace timbre::freevc

namespace timbre::freevc {
namespace {

using namespace timbre::model_tools;

// freevc_load with both files on disk: the weights manifest and a WavLM
// Large checkpoint.
TEST(FreeVCLoadWithWavLM, LoadsBothConvertsAndUnloadsOnce) {
    timbre::test::TempDir dir;
    const std::string manifest_path = dir.path("freevc.manifest");
    const std::string checkpoint_path = dir.path("wavlm.pt");
    {
        // The network lives just until its weights are written, so the loaded converter can get
        // them from the disk alone. The WavLM block below works the same way.
        FreeVCModel network;
        fill_test_parameters(*network, 7);
        write_freevc_test_manifest(manifest_path, *network);
    }
    {
        wavlm::WavLMModel wavlm_network;
        fill_test_parameters(*wavlm_network, 8);
        write_wavlm_test_checkpoint(checkpoint_path, *wavlm_network);
    }
    FreeVCContext* context = nullptr;
    {
        StderrCapture capture;
        context = freevc_load(manifest_path.c_str(), checkpoint_path.c_str(), 0);
        const std::string log = capture.text();
        ASSERT_NE(context, nullptr) << log;
        EXPECT_NE(log.find("[freevc] Loaded 471 params from " + manifest_path + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[wavlm] Ready: " + checkpoint_path + " (device=cpu)\n"), std::string::npos) << log;
        // Complete files must load without a single warning.
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
    ASSERT_NE(context->wavlm, nullptr);
    const std::vector<float> source = signal_of(test_signal(9));
    int32_t out_count = 0;
    StderrCapture capture;
    float* output = freevc_convert_audio(context, source.data(), 16000, source.data(), 16000, &out_count);
    ASSERT_NE(output, nullptr) << capture.text();
    EXPECT_EQ(out_count, 23520);
    torch_free(output);
    freevc_unload(context);
    // Read after the unload, so the text covers the conversion and the unload but not the load,
    // which had its own capture.
    const std::string log = capture.text();
    // The companion goes with the converter, not through the WavLM unit's unload.
    EXPECT_EQ(log.find("[wavlm] Unloaded"), std::string::npos) << log;
    // The first occurrence must sit exactly at the end, so this line is the last one logged and
    // appears once.
    EXPECT_EQ(log.find("[freevc] Unloaded\n"), log.size() - std::string("[freevc] Unloaded\n").size()) << log;
    EXPECT_EQ(test::count_occurrences(log, "Unloaded"), 1) << log;
}

} // namespace
} // namespace timbre::freevc
