// The tool end to end on full-size test models: make-test-models, then
// convert and features on synthetic recordings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "cli/command_line.h"
#include "cli/interrupted_write.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// WavLM frames of a 16 kHz signal: one per 320 samples after the first 400.
int64_t wavlm_frames(int64_t samples) { return (samples - 400) / 320 + 1; }

// Shares one set of full-size models among the tests, made once by the tool's own make-test-models
// command. Tests write their recordings and results to folders of their own and just read the
// models.
class EndToEnd : public ::testing::Test {
protected:
    // Runs once before the first test. The status and output are stored and not asserted here, so
    // that SetUp can fail each test with the reason.
    static void SetUpTestSuite() {
        models = new TempDir();
        std::string output;
        make_status = run_command(tool_command({"make-test-models", models->root(), "--seed", "3"}), &output);
        make_output = output;
    }
    // The folder is held by pointer so that its life ends here, with the suite, and not at some
    // point during the program's exit.
    static void TearDownTestSuite() {
        delete models;
        models = nullptr;
    }
    // Without this check a failed model creation would show up as a puzzling load error in each
    // test.
    void SetUp() override { ASSERT_EQ(make_status, 0) << make_output; }

    // These names must match what make-test-models writes; the first test checks them against its
    // report.
    static std::string wavlm() { return models->path("wavlm-test.pt"); }
    static std::string freevc() { return models->path("freevc-test.manifest"); }

    static TempDir* models;
    static int make_status;
    static std::string make_output;
};

TempDir* EndToEnd::models = nullptr;
// Starts as a failure, so the tests cannot pass SetUp unless the command really ran and returned
// 0.
int EndToEnd::make_status = -1;
std::string EndToEnd::make_output;

TEST_F(EndToEnd, MakeTestModelsReportsTheCheckForward) {
    EXPECT_NE(make_output.find("wrote " + wavlm() + " (WavLM Large, seed 3)"), std::string::npos) << make_output;
    EXPECT_NE(make_output.find("wrote " + freevc() + " (FreeVC, seed 3)"), std::string::npos) << make_output;
    // One second at 16 kHz is 16000 samples: (16000 - 400) / 320 is 48 in whole numbers, plus 1
    // gives 49 frames. At 480 output samples a frame that makes the 23520 samples expected below.
    EXPECT_NE(make_output.find("check on 1 s of test signal: 49 frames, features std "), std::string::npos)
        << make_output;
    EXPECT_NE(make_output.find("waveform 23520 samples std "), std::string::npos) << make_output;
    EXPECT_NE(make_output.find("produce no speech"), std::string::npos) << make_output;
}

TEST_F(EndToEnd, QuietAndVerboseSetWhichLibraryLinesArePrinted) {
    TempDir dir;
    write_test_wav(dir.path("source.wav"), 8000, 16000, 180.0);
    write_test_wav(dir.path("target.wav"), 16000, 16000, 260.0);
    // Runs the same conversion each time with at most one flag added; a null pointer stands for
    // the default level. The output comes back for comparison, so differences between runs come
    // from the flag.
    auto convert = [&](const char* level_flag) {
        std::vector<std::string> arguments = {"convert", dir.path("source.wav"), dir.path("target.wav"),
                                              dir.path("out.wav"), "--model", freevc(), "--wavlm", wavlm()};
        if (level_flag != nullptr) {
            arguments.push_back(level_flag);
        }
        std::string output;
        EXPECT_EQ(run_command(tool_command(arguments), &output), 0) << output;
        return output;
    };
    // One line stands for each level: this one must appear by default and with --verbose, the
    // statistics line with --verbose alone.
    const std::string progress = "[freevc] Loaded ";
    const std::string statistics = "[freevc] ssl: shape=[";

    const std::string normal = convert(nullptr);
    EXPECT_NE(normal.find(progress), std::string::npos) << normal;
    EXPECT_EQ(normal.find(statistics), std::string::npos) << normal;

    const std::string verbose = convert("--verbose");
    EXPECT_NE(verbose.find(progress), std::string::npos) << verbose;
    EXPECT_NE(verbose.find(statistics), std::string::npos) << verbose;

    const std::string quiet = convert("--quiet");
    EXPECT_EQ(quiet.find("[freevc]"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("[wavlm]"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("wrote "), std::string::npos) << quiet; // errors only

    // The two flags contradict each other, and the command is refused as a usage error.
    std::string both;
    EXPECT_EQ(run_command(tool_command({"convert", "--quiet", "--verbose"}), &both), 2) << both;
}

TEST_F(EndToEnd, ConvertWritesA24kHzMonoWavOf480SamplesPerFrame) {
    TempDir dir;
    const int32_t source_samples = 24000; // 1.5 s at 16 kHz: 74 frames, 1.48 s out
    write_test_wav(dir.path("source.wav"), source_samples, 16000, 180.0);
    // Two seconds at 22050 Hz, so source and target differ in both rate and length. The output
    // length must follow the source alone.
    write_test_wav(dir.path("target.wav"), 44100, 22050, 260.0);
    const std::string out = dir.path("converted.wav");
    std::string output;
    const int status = run_command(tool_command({"convert", dir.path("source.wav"), dir.path("target.wav"), out,
                                                 "--model", freevc(), "--wavlm", wavlm()}),
                                   &output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("wrote " + out + ": 1.48 s, 24000 Hz mono"), std::string::npos) << output;
    EXPECT_NE(output.find("real-time factor "), std::string::npos) << output;

    AudioData converted{};
    ASSERT_EQ(audio_read_wav(out.c_str(), &converted), 0);
    EXPECT_EQ(converted.sample_rate, 24000);
    EXPECT_EQ(converted.channels, 1);
    // (24000 - 400) / 320 is 73 in whole numbers, plus 1 gives 74 frames, and 74 times 480 is
    // 35520 samples. At 24000 Hz that is the 1.48 s of the report.
    EXPECT_EQ(converted.num_samples, 480 * wavlm_frames(source_samples));
    float peak = 0.0f;
    for (int32_t i = 0; i < converted.num_samples; ++i) {
        peak = std::max(peak, std::abs(converted.samples[i]));
    }
    EXPECT_GT(peak, 0.5f); // peak-normalised, not silent
    audio_free(&converted);
}

TEST_F(EndToEnd, FeaturesWritesAFloat32NpyOfFramesBy1024) {
    TempDir dir;
    const int32_t samples = 16000;
    write_test_wav(dir.path("speech.wav"), samples, 16000, 200.0);
    const std::string out = dir.path("features.npy");
    std::string output;
    ASSERT_EQ(run_command(tool_command({"features", dir.path("speech.wav"), out, "--wavlm", wavlm()}), &output), 0)
        << output;
    EXPECT_NE(output.find("wrote " + out + ": 49 frames x 1024 features"), std::string::npos) << output;

    const std::vector<uint8_t> bytes = test::read_bytes(out);
    ASSERT_GE(bytes.size(), 10u);
    // Six bytes of magic and two of version. The length 8 is given explicitly because the text
    // holds a zero byte, at which a plain C string would end.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("\x93NUMPY\x01\x00", 8));
    // The header's length is stored in two bytes, the low one first. A length of 118, for example,
    // puts the data at byte 128.
    const size_t header_length = bytes[8] | (bytes[9] << 8);
    // The format pads the header so that the data starts at a multiple of 64. This must hold
    // before the offsets below are used.
    ASSERT_EQ((10 + header_length) % 64, 0u);
    const std::string header(bytes.begin() + 10, bytes.begin() + 10 + header_length);
    EXPECT_EQ(header.rfind("{'descr': '<f4', 'fortran_order': False, 'shape': (49, 1024), }", 0), 0u) << header;
    EXPECT_EQ(header.back(), '\n');
    const int64_t frames = wavlm_frames(samples);
    // An exact size rules out both missing and extra data: 49 x 1024 values of 4 bytes are 200704
    // bytes after the header. It also guards the copy below from reading past the end.
    ASSERT_EQ(bytes.size(), 10 + header_length + static_cast<size_t>(frames * 1024 * 4));
    std::vector<float> values(static_cast<size_t>(frames * 1024));
    std::memcpy(values.data(), bytes.data() + 10 + header_length, values.size() * sizeof(float));
    double sum = 0.0;
    double squares = 0.0;
    for (float value : values) {
        ASSERT_TRUE(std::isfinite(value));
        sum += value;
        squares += static_cast<double>(value) * value;
    }
    const double mean = sum / values.size();
    // The mean of the squares less the square of the mean is the variance. It would be 0 if the
    // values were all the same, which a check for finite numbers would not notice.
    EXPECT_GT(squares / values.size() - mean * mean, 0.1); // layer-normalised features, not collapsed
}

TEST_F(EndToEnd, FeaturesMixesDownAndResamplesOtherFormats) {
    TempDir dir;
    // 1 s of stereo at 8 kHz: 8000 frames -> 16000 samples at 16 kHz -> 49 frames.
    std::vector<float> stereo(16000);
    // The samples are interleaved, so i / 2 is the frame and the parity of i picks the channel.
    // The second channel has half the amplitude, which makes the two differ when they are mixed
    // down.
    for (size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = 0.3f * std::sin(static_cast<float>(i / 2) * 0.2f) * (i % 2 == 0 ? 1.0f : 0.5f);
    }
    // The count passed is that of the floats over both channels, 16000, and not the 8000 frames.
    const AudioData audio = audio_from_floats(stereo.data(), static_cast<int32_t>(stereo.size()), 8000, 2);
    ASSERT_EQ(audio_write_wav(dir.path("stereo.wav").c_str(), &audio), 0);
    std::string output;
    ASSERT_EQ(run_command(tool_command({"features", dir.path("stereo.wav"), dir.path("f.npy"), "--wavlm", wavlm()}),
                          &output),
              0)
        << output;
    EXPECT_NE(output.find("49 frames x 1024 features"), std::string::npos) << output;
}

// The float32 values of an .npy file written by `timbre features`.
torch::Tensor npy_values(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    // Fewer than 10 bytes cannot hold the magic, the version and the header's length. The empty
    // tensor then fails the caller's check of the number of values.
    if (bytes.size() < 10) {
        return torch::zeros({0});
    }
    const size_t start = 10 + (bytes[8] | (bytes[9] << 8));
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping round when the
    // header claims to end past the file. A file of 50 bytes with a start at 128 gives a count of
    // 0, so nothing is copied.
    const int64_t count = static_cast<int64_t>((bytes.size() - std::min(start, bytes.size())) / sizeof(float));
    torch::Tensor values = torch::empty({count});
    std::memcpy(values.data_ptr<float>(), bytes.data() + start, static_cast<size_t>(count) * sizeof(float));
    return values;
}

// A file that cannot be read gives an empty tensor, which the caller's check of the sample count
// turns into a failure.
torch::Tensor wav_samples(const std::string& path) {
    AudioData audio{};
    if (audio_read_wav(path.c_str(), &audio) != 0) {
        return torch::zeros({0});
    }
    // from_blob merely borrows the buffer, so the copy must be made before audio_free releases it.
    torch::Tensor samples = torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat32).clone();
    audio_free(&audio);
    return samples;
}

// Work split over more threads sums in another order, nothing more.
TEST_F(EndToEnd, OneAndEightThreadsGiveTheSameConversionAndFeatures) {
    TempDir dir;
    const std::string source = dir.path("source.wav");
    const std::string target = dir.path("target.wav");
    write_test_wav(source, 24000, 16000, 180.0);
    write_test_wav(target, 32000, 16000, 260.0);
    std::vector<torch::Tensor> converted;
    std::vector<torch::Tensor> features;
    // The run with one thread comes first, so index 0 of both lists is the reference for the one
    // with eight.
    for (const std::string threads : {"1", "8"}) {
        const std::string wav = dir.path("converted-" + threads + ".wav");
        const std::string npy = dir.path("features-" + threads + ".npy");
        // Gives "(1 thread)" or "(8 threads)". The features report ends in exactly this; the
        // convert report has the number after a comma, so the opening bracket is dropped for it
        // and ", 8 threads)" is looked for.
        const std::string report = "(" + threads + (threads == "1" ? " thread)" : " threads)");
        std::string output;
        ASSERT_EQ(run_command(tool_command({"convert", source, target, wav, "--model", freevc(), "--wavlm", wavlm(),
                                            "--threads", threads}),
                              &output),
                  0)
            << output;
        EXPECT_NE(output.find(", " + report.substr(1)), std::string::npos) << output;
        ASSERT_EQ(run_command(tool_command({"features", source, npy, "--wavlm", wavlm(), "--threads", threads}), &output),
                  0)
            << output;
        EXPECT_NE(output.find("74 frames x 1024 features " + report), std::string::npos) << output;
        converted.push_back(wav_samples(wav));
        features.push_back(npy_values(npy));
    }
    // The sizes are checked before the comparison, so that a failed read, which gives an empty
    // tensor, is not compared as if it were a result.
    ASSERT_EQ(converted[0].numel(), 480 * wavlm_frames(24000));
    ASSERT_EQ(converted[1].numel(), converted[0].numel());
    ASSERT_EQ(features[0].numel(), 74 * 1024);
    ASSERT_EQ(features[1].numel(), features[0].numel());
    const double conversion_difference = test::relative_l2(converted[1], converted[0]);
    const double features_difference = test::relative_l2(features[1], features[0]);
    std::printf("relative L2, 8 threads against 1: conversion %.3g, features %.3g\n", conversion_difference,
                features_difference);
    // Floating-point sums depend on their order, so exact equality cannot be asked for. The bound
    // leaves room for rounding and for little else.
    EXPECT_LE(conversion_difference, 1e-5);
    EXPECT_LE(features_difference, 1e-5);
}

// SIGKILL while the output is written: the destination holds nothing or its
// earlier bytes, never a part of the new file.
TEST_F(EndToEnd, ConvertAndFeaturesKilledWhileWritingLeaveTheDestinationAlone) {
    TempDir inputs;
    write_test_wav(inputs.path("source.wav"), 16000, 16000, 180.0);
    write_test_wav(inputs.path("target.wav"), 22050, 22050, 260.0);
    // The outputs get a folder apart from the recordings, so what is found there comes from the
    // killed runs.
    TempDir out;
    const std::string converted = out.path("converted.wav");
    const std::string features = out.path("features.npy");
    // Each destination must be the same path that its command line names, or the check would watch
    // a file the tool never writes.
    const struct {
        std::vector<std::string> command;
        std::string destination;
    } cases[] = {
        {{"convert", inputs.path("source.wav"), inputs.path("target.wav"), converted, "--model", freevc(), "--wavlm",
          wavlm()},
         converted},
        {{"features", inputs.path("source.wav"), features, "--wavlm", wavlm()}, features},
    };
    for (const auto& c : cases) {
        // Adds "convert" or "features" to a failure's message, as both cases go through the same
        // helper.
        SCOPED_TRACE(c.command[0]);
        expect_killed_write_leaves_destination_alone(c.command, c.destination);
    }
}

} // namespace
} // namespace timbre::cli_test
