// timbre stream and timbre live through the full-size test networks: a
// recording, raw PCM through a pipe, and sound devices that are files (ALSA's
// file plugin over its null device, set up in a configuration of the test's
// own), all giving the same conversion.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::StderrCapture;
using test::TempDir;

template <typename Sample>
std::vector<Sample> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Sample> samples(bytes.size() / sizeof(Sample));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(Sample));
    return samples;
}

template <typename Sample>
void write_raw(const std::string& path, const std::vector<Sample>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(Sample)));
}

class StreamCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        StderrCapture quiet;
        model_tools::make_test_models(dir_->root(), 5, paths_);
        // Some 10 s of speech, as a 16 kHz 16-bit WAV and as its raw samples.
        const std::string spoken = path("spoken.wav");
        ASSERT_EQ(run_command("espeak-ng -v en-us -s 140 -w " + quoted(spoken) +
                              " 'The quick brown fox jumps over the lazy dog, and then it runs far away into the "
                              "woods, where nobody can find it until the morning comes again.'"),
                  0)
            << "espeak-ng makes the test speech (apt-get install espeak-ng)";
        AudioData read{};
        AudioData at16k{};
        ASSERT_EQ(audio_read_file(spoken.c_str(), &read), 0) << timbre_last_error();
        ASSERT_EQ(audio_resample(&read, 16000, &at16k), 0) << timbre_last_error();
        ASSERT_EQ(audio_write_wav(path("source.wav").c_str(), &at16k), 0);
        audio_free(&read);
        audio_free(&at16k);
        AudioData source{};
        ASSERT_EQ(audio_read_wav(path("source.wav").c_str(), &source), 0);
        pcm_.resize(static_cast<size_t>(source.num_samples));
        for (size_t i = 0; i < pcm_.size(); ++i) {
            pcm_[i] = static_cast<int16_t>(std::lround(source.samples[i] * 32768.0f));
        }
        audio_free(&source);
        // Whole 20 ms pieces, so that the live input ends where the file does.
        pcm_.resize(pcm_.size() / 320 * 320);
        write_raw(path("source.s16"), pcm_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path(name); }
    static std::vector<std::string> models() {
        return {"--target", path("source.wav"), "--model", paths_.freevc_manifest, "--wavlm", paths_.wavlm_checkpoint,
                "--threads", "4", "--quiet"};
    }
    static std::vector<std::string> with_models(std::vector<std::string> arguments) {
        for (const std::string& argument : models()) {
            arguments.push_back(argument);
        }
        return arguments;
    }

    static TempDir* dir_;
    static model_tools::TestModelPaths paths_;
    static std::vector<int16_t> pcm_;
};
TempDir* StreamCommands::dir_ = nullptr;
model_tools::TestModelPaths StreamCommands::paths_;
std::vector<int16_t> StreamCommands::pcm_;

TEST_F(StreamCommands, ARecordingAndRawPcmThroughAPipeGiveTheSameConversion) {
    std::string output;
    ASSERT_EQ(run_command(tool_command(with_models({"stream", path("source.wav"), path("file.wav")})), &output), 0)
        << output;
    ASSERT_EQ(run_command("cat " + quoted(path("source.s16")) + " | " +
                              tool_command(with_models({"stream", "--raw", "16000", "-", "-"})) + " > " +
                              quoted(path("piped.s16")),
                          &output),
              0)
        << output;
    AudioData file{};
    ASSERT_EQ(audio_read_wav(path("file.wav").c_str(), &file), 0);
    const std::vector<int16_t> piped = read_raw<int16_t>(path("piped.s16"));
    ASSERT_EQ(static_cast<size_t>(file.num_samples), piped.size());
    EXPECT_EQ(file.sample_rate, 24000);
    // One writer truncates, the other rounds: a step of 16-bit audio apart.
    int worst = 0;
    for (size_t i = 0; i < piped.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<int>(std::lround(file.samples[i] * 32768.0f)) - piped[i]));
    }
    EXPECT_LE(worst, 2);
    EXPECT_GT(piped.size(), 9u * 24000u);
    audio_free(&file);
}

// ALSA devices that are files: what the input device gives is read from one,
// what the output device plays is written to another; the null device under
// them keeps the time. The test's own configuration includes the system's.
TEST_F(StreamCommands, LiveConvertsTenSecondsThroughFileDevicesWithoutUnderrun) {
    std::vector<float> input(pcm_.size());
    for (size_t i = 0; i < pcm_.size(); ++i) {
        input[i] = static_cast<float>(pcm_[i]) / 32768.0f;
    }
    write_raw(path("device-in.f32"), input);
    const std::string config = path("asound.conf");
    // The system's configuration first, for the devices PortAudio looks for.
    test::write_text(config, "</usr/share/alsa/alsa.conf>\n"
                             "pcm.timbre_in { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                                 path("device-in.f32") + "\" format \"raw\" }\n"
                                 "pcm.timbre_out { type file slave.pcm \"null\" file \"" + path("device-out.f32") +
                                 "\" format \"raw\" }\n");
    const std::string seconds = std::to_string(static_cast<double>(pcm_.size()) / 16000.0);
    std::string output;
    ASSERT_EQ(run_command("ALSA_CONFIG_PATH=" + quoted(config) + " " +
                              tool_command(with_models({"live", "--input-device", "timbre_in", "--output-device",
                                                        "timbre_out", "--input-rate", "16000", "--seconds", seconds})),
                          &output),
              0)
        << output;
    EXPECT_NE(output.find(" 0 underruns"), std::string::npos) << output;
    EXPECT_EQ(output.find("underrun at"), std::string::npos) << output;

    // After a block of silence the output device got the stream's conversion.
    ASSERT_EQ(run_command("cat " + quoted(path("source.s16")) + " | " +
                              tool_command(with_models({"stream", "--raw", "16000"})) + " > " +
                              quoted(path("expected.s16")),
                          &output),
              0)
        << output;
    const std::vector<int16_t> expected = read_raw<int16_t>(path("expected.s16"));
    const std::vector<float> played = read_raw<float>(path("device-out.f32"));
    const size_t lead = 200 * 24; // the default block, in samples
    ASSERT_GE(played.size(), lead + expected.size()) << output;
    for (size_t i = 0; i < lead; ++i) {
        ASSERT_EQ(played[i], 0.0f) << "sample " << i;
    }
    // The device's output against the pipe's, as 16-bit audio: relative L2
    // 2.1e-5 measured on a loaded machine, the largest difference (128 steps)
    // in the first blocks.
    int worst = 0;
    size_t worst_at = 0;
    double difference = 0.0;
    double energy = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int step = std::abs(static_cast<int>(std::lround(played[lead + i] * 32768.0f)) - expected[i]);
        if (step > worst) {
            worst = step;
            worst_at = i;
        }
        difference += static_cast<double>(step) * step;
        energy += static_cast<double>(expected[i]) * expected[i];
    }
    const double relative = std::sqrt(difference / energy);
    std::printf("live against the pipe: largest difference %d steps at %.3f s of %.3f s, relative L2 %.2e\n", worst,
                static_cast<double>(worst_at) / 24000.0, static_cast<double>(expected.size()) / 24000.0, relative);
    EXPECT_LE(relative, 1e-3);
}

} // namespace
} // namespace timbre::cli_test
