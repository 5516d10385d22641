#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/channel_mix.h"
#include "freevc/resample.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::tensors_identical;

// Linear interpolation with half-sample centres, evaluated in double precision.
std::vector<double> interpolated(const torch::Tensor& signal, int64_t new_length) {
    const auto x = signal.accessor<float, 1>();
    const int64_t length = signal.size(0);
    std::vector<double> result(static_cast<size_t>(new_length));
    for (int64_t k = 0; k < new_length; ++k) {
        const double position =
            std::max(0.0, (static_cast<double>(k) + 0.5) * static_cast<double>(length) / new_length - 0.5);
        const auto lower = static_cast<int64_t>(position);
        const int64_t upper = std::min(lower + 1, length - 1);
        const double fraction = position - static_cast<double>(lower);
        result[static_cast<size_t>(k)] = x[lower] * (1.0 - fraction) + x[upper] * fraction;
    }
    return result;
}

TEST(FreeVCResample, LengthIsTheNearestIntegerOfTheRatio) {
    const struct {
        int64_t length;
        int rate;
        int64_t expected;
    } cases[] = {{44100, 44100, 16000}, {8000, 8000, 16000}, {1, 22050, 1}, {1, 48000, 0},
                 {3, 96000, 1},          {10, 32000, 5},      {100, 0, 0},   {100, -8000, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(resampled_length(c.length, c.rate), c.expected) << c.length << " at " << c.rate;
    }
}

TEST(FreeVCResample, ValuesFollowTheInterpolationFormula) {
    torch::manual_seed(4);
    const torch::Tensor signal = torch::rand({441}) * 2 - 1;
    for (const int rate : {44100, 22050, 8000, 11025, 48000, 12345}) {
        const torch::Tensor resampled = resample_audio(signal, rate);
        const int64_t new_length = resampled_length(441, rate);
        ASSERT_EQ(resampled.sizes(), (std::vector<int64_t>{new_length})) << rate;
        ASSERT_EQ(resampled.scalar_type(), torch::kFloat);
        const std::vector<double> expected = interpolated(signal, new_length);
        const auto values = resampled.accessor<float, 1>();
        for (int64_t k = 0; k < new_length; ++k) {
            // The framework places samples in single precision: positions are off by up to ~1e-4 samples.
            ASSERT_NEAR(values[k], expected[static_cast<size_t>(k)], 5e-4) << rate << " sample " << k;
        }
    }
}

TEST(FreeVCResample, UnchangedAt16kHzOrWithoutAnyOutput) {
    const torch::Tensor signal = torch::rand({50});
    EXPECT_TRUE(resample_audio(signal, 16000).is_same(signal));
    EXPECT_TRUE(resample_audio(signal, 0).is_same(signal));
    EXPECT_TRUE(resample_audio(signal, -44100).is_same(signal));
    const torch::Tensor one = torch::tensor({0.25f});
    EXPECT_TRUE(resample_audio(one, 48000).is_same(one)); // rounds to 0 samples
    EXPECT_TRUE(tensors_identical(resample_audio(one, 22050), one));
}

TEST(FreeVCChannelMix, AveragesEachFrameAndDropsAPartialOne) {
    const torch::Tensor stereo = torch::tensor({0.5f, 0.1f, -1.0f, 1.0f, 0.2f, 0.4f, 0.9f});
    const torch::Tensor mono = mix_to_mono(stereo, 2);
    ASSERT_EQ(mono.sizes(), (std::vector<int64_t>{3}));
    EXPECT_NEAR(mono[0].item<float>(), 0.3f, 1e-7);
    EXPECT_EQ(mono[1].item<float>(), 0.0f);
    EXPECT_NEAR(mono[2].item<float>(), 0.3f, 1e-7);
    const torch::Tensor three = mix_to_mono(torch::tensor({0.3f, 0.6f, 0.9f}), 3);
    EXPECT_NEAR(three.item<float>(), 0.6f, 1e-7);
}

class FreeVCFileConvert : public ::testing::Test {
protected:
    // A WAV file of `frames` frames of a tone at `rate` Hz.
    std::string wav(const std::string& name, int rate, int frames, int channels = 1) {
        std::vector<float> samples(static_cast<size_t>(frames) * channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i / channels));
        }
        const std::string path = dir_.path(name);
        const AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), rate, channels);
        StderrCapture quiet;
        EXPECT_EQ(audio_write_wav(path.c_str(), &audio), 0);
        return path;
    }
    // Converts with a context that has no WavLM: the files are read and
    // prepared, then the conversion stops with "WavLM not loaded".
    std::string prepared_log(const std::string& source, const std::string& target) {
        const auto context = test::context_without_wavlm();
        const std::string out = dir_.path("out.wav");
        StderrCapture capture;
        EXPECT_EQ(freevc_convert(context.get(), source.c_str(), target.c_str(), out.c_str()), -1);
        const std::string log = capture.text();
        EXPECT_NE(log.find("[freevc] ERROR: WavLM not loaded\n"), std::string::npos) << log;
        return log;
    }
    TempDir dir_;
};

TEST_F(FreeVCFileConvert, SixteenKilohertzMonoNeedsNoPreparation) {
    const std::string log = prepared_log(wav("s.wav", 16000, 16000), wav("t.wav", 16000, 8000));
    EXPECT_EQ(log.find("Resampled"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mixed"), std::string::npos) << log;
}

TEST_F(FreeVCFileConvert, OtherRatesAreResampledSourceFirst) {
    const std::string log = prepared_log(wav("s.wav", 44100, 44100), wav("t.wav", 8000, 8000));
    const size_t source_line = log.find("[freevc] Resampled source: 44100Hz (44100) -> 16kHz (16000)\n");
    const size_t target_line = log.find("[freevc] Resampled target: 8000Hz (8000) -> 16kHz (16000)\n");
    EXPECT_NE(source_line, std::string::npos) << log;
    EXPECT_NE(target_line, std::string::npos) << log;
    EXPECT_LT(source_line, target_line);
}

TEST_F(FreeVCFileConvert, OneSampleAt22050HzStaysOneSample) {
    const std::string log = prepared_log(wav("s.wav", 22050, 1), wav("t.wav", 16000, 1600));
    EXPECT_NE(log.find("[freevc] Resampled source: 22050Hz (1) -> 16kHz (1)\n"), std::string::npos) << log;
}

TEST_F(FreeVCFileConvert, StereoIsMixedToMonoBeforeResampling) {
    const std::string log = prepared_log(wav("s.wav", 16000, 16000, 2), wav("t.wav", 44100, 4410, 2));
    const size_t mixed_source = log.find("[freevc] Mixed source: 2 channels -> mono\n");
    const size_t mixed_target = log.find("[freevc] Mixed target: 2 channels -> mono\n");
    const size_t resampled_target = log.find("[freevc] Resampled target: 44100Hz (4410) -> 16kHz (1600)\n");
    EXPECT_NE(mixed_source, std::string::npos) << log;
    EXPECT_LT(mixed_source, mixed_target);
    EXPECT_LT(mixed_target, resampled_target);
    EXPECT_NE(resampled_target, std::string::npos) << log;
    EXPECT_EQ(log.find("Resampled source"), std::string::npos) << log;
}

TEST_F(FreeVCFileConvert, ResampledLengthBeyondThirtyTwoBitsIsRefused) {
    // 134218 samples at 1 Hz would become 2147488000 samples at 16 kHz.
    const std::string source = wav("slow.wav", 1, 134218);
    const std::string target = wav("t.wav", 16000, 1600);
    const auto context = test::context_without_wavlm();
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(context.get(), source.c_str(), target.c_str(), dir_.path("out.wav").c_str()), -1);
    const std::string log = capture.text();
    EXPECT_STREQ(freevc_get_last_error(),
                 "Convert failed: resampled source of 2147488000 samples exceeds the 32-bit sample count");
    EXPECT_EQ(log.find("Resampled source"), std::string::npos) << log;
}

TEST_F(FreeVCFileConvert, UnreadableFilesAreReported) {
    const auto context = test::context_without_wavlm();
    const std::string good = wav("good.wav", 16000, 1600);
    const std::string missing = dir_.path("missing.wav");
    const std::string out = dir_.path("out.wav");
    {
        StderrCapture capture;
        EXPECT_EQ(freevc_convert(context.get(), missing.c_str(), good.c_str(), out.c_str()), -1);
        const std::string log = capture.text();
        EXPECT_NE(log.find("[freevc] ERROR: Failed to read source: " + missing + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Read " + good), std::string::npos) << log; // the target is not read
    }
    {
        StderrCapture capture;
        EXPECT_EQ(freevc_convert(context.get(), good.c_str(), missing.c_str(), out.c_str()), -1);
        const std::string log = capture.text();
        EXPECT_NE(log.find("[freevc] ERROR: Failed to read target: " + missing + "\n"), std::string::npos) << log;
        EXPECT_EQ(std::string(freevc_get_last_error()), "Failed to read target: " + missing);
    }
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(context.get(), nullptr, good.c_str(), out.c_str()), -1);
    EXPECT_STREQ(freevc_get_last_error(), "Failed to read source: NULL path");
    EXPECT_EQ(freevc_convert(context.get(), good.c_str(), nullptr, out.c_str()), -1);
    EXPECT_STREQ(freevc_get_last_error(), "Failed to read target: NULL path");
}

TEST_F(FreeVCFileConvert, NullContextReadsBothFilesThenFailsWithBadArgs) {
    const std::string source = wav("s.wav", 16000, 1600);
    const std::string target = wav("t.wav", 16000, 1600);
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(nullptr, source.c_str(), target.c_str(), dir_.path("out.wav").c_str()), -1);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[audio_io] Read " + source), std::string::npos) << log;
    EXPECT_NE(log.find("[audio_io] Read " + target), std::string::npos) << log;
    EXPECT_NE(log.find("[freevc] ERROR: Bad args\n"), std::string::npos) << log;
}

} // namespace
} // namespace timbre::freevc
