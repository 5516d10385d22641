// Loading and unloading in loops, successful and failing: resident memory
// settles on a plateau instead of growing with every round.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/wav_bytes.h"
#include "freevc_network/freevc_model.h"
#include "manifest/archive_builder.h"
#include "manifest/manifest_writer.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "timbre_manifest.h"

namespace timbre::reliability {
namespace {

using test::StderrCapture;
using test::TempDir;

constexpr int64_t kMiB = 1 << 20;
// Weights of the scaling model: 64 KiB, so 200 leaked models are 12.5 MiB.
constexpr int64_t kModelWeights = 16384;
// 64 KiB left behind per round comes to 6.25 MiB after 100 rounds and 12.5 MiB after 200, so both
// totals lie above this bound.
constexpr int64_t kSmallBound = 4 * kMiB;

// One call that is expected to be refused. `fails` runs again in every round, so it must give the
// same answer each time, and whatever it captures by reference must outlive the measurement.
struct FailingCall {
    const char* name;
    std::function<bool()> fails; // true when the call failed as it should
};

// Runs every case `rounds` times, expecting each to fail every time.
Plateau plateau_of_failures(const std::vector<FailingCall>& cases, int rounds) {
    // googletest collects the text in a temporary file and reads it back only when `quiet` is
    // destroyed, after the measurement has finished. It allows one stderr capture at a time, so a
    // case must not start its own.
    StderrCapture quiet;
    return measure_plateau(rounds, [&](int round) {
        for (const auto& c : cases) {
            // A failed assertion returns from the lambda only: the remaining cases of that round
            // are skipped, while `plateau_of_failures` still returns a plateau.
            ASSERT_TRUE(c.fails()) << c.name << " in round " << round;
        }
    });
}

// The control for the other tests: it leaks on purpose, 200 blocks of 64 KiB or 12.5 MiB, and
// expects the 4 MiB bound to be exceeded. If this fails, a passing plateau elsewhere proves
// nothing.
TEST(ResidentMemory, MeasurementSeesOneSmallModelLeakedPerRound) {
    std::vector<void*> leaked;
    const Plateau plateau = measure_plateau(200, [&](int) {
        void* block = std::malloc(kModelWeights * sizeof(float));
        // Writing to the block makes its pages resident. Memory that is only allocated may never
        // be backed by pages and would not show in the measurement.
        std::memset(block, 1, kModelWeights * sizeof(float));
        leaked.push_back(block);
    });
    // Must be an EXPECT: an ASSERT would leave the test before the blocks are freed.
    EXPECT_FALSE(stays_within(plateau, kSmallBound));
    for (void* block : leaked) {
        std::free(block);
    }
}

TEST(ResidentMemory, TorchScriptLoadInferInfoUnloadReachesAPlateau) {
    TempDir dir;
    const std::string path = save_scaling_model(dir, "scaling.pt", kModelWeights);
    const std::vector<float> input = {1.0f, -2.0f, 3.0f, 0.5f};
    StderrCapture quiet;
    // Each round goes through a model's whole life and gives back all it received: the output and
    // the info text through `torch_free`, the model through `torch_unload_model`. Dropping one of
    // these calls would turn the test itself into a leak.
    const Plateau plateau = measure_plateau(200, [&](int round) {
        TorchModel* model = torch_load_model(path.c_str(), 0);
        ASSERT_NE(model, nullptr) << "round " << round;
        // Starts at a value no successful call can report, so a length that was never written
        // fails the comparison with 4.
        int32_t out_length = -1;
        float* output = torch_inference(model, input.data(), 4, &out_length);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(out_length, 4);
        EXPECT_FLOAT_EQ(output[0], 0.75f);
        torch_free(output);
        char* info = torch_model_info(model);
        ASSERT_NE(info, nullptr);
        torch_free(info);
        ASSERT_EQ(torch_is_torchscript(path.c_str()), 1);
        torch_unload_model(model);
    });
    EXPECT_TRUE(stays_within(plateau, kSmallBound));
}

TEST(ResidentMemory, FailingTorchScriptLoadsAndInferencesReachAPlateau) {
    TempDir dir;
    const std::string good = save_scaling_model(dir, "scaling.pt", kModelWeights);
    const std::string truncated = dir.path("truncated.pt");
    // A zip archive keeps its directory at the end, so the first half of the file has records but
    // no directory to find them by.
    write_prefix(good, truncated, test::read_bytes(good).size() / 2);
    const std::string weights_only = dir.path("weights.pt");
    const std::vector<char> pickled = torch::pickle_save(torch::ones({64, 64}));
    test::write_bytes(weights_only, std::vector<uint8_t>(pickled.begin(), pickled.end()));
    const std::string empty = dir.path("empty.pt");
    test::write_bytes(empty, {});
    const std::string missing = dir.path("missing.pt");

    // Loaded once, outside the measured rounds, so that the inference case fails on a sound model
    // and the model's own memory stays constant.
    TorchModel* model = torch_load_model(good.c_str(), 0);
    ASSERT_NE(model, nullptr);
    // One value more than the model has weights: 16385 against 16384.
    const std::vector<float> too_long(kModelWeights + 1, 1.0f);
    // The returned closure copies the path, because the reference parameter may name a temporary
    // such as `dir.path(...)` that is gone when the rounds run. A refusal counts only if an error
    // text was left as well.
    auto refused_load = [](const std::string& path) {
        return [path] { return torch_load_model(path.c_str(), 0) == nullptr && torch_get_last_error() != nullptr; };
    };
    auto refused_check = [](const std::string& path) { return [path] { return torch_is_torchscript(path.c_str()) == 0; }; };
    const std::vector<FailingCall> cases = {
        {"missing file", refused_load(missing)},
        {"truncated archive", refused_load(truncated)},
        {"weights without code", refused_load(weights_only)},
        {"empty file", refused_load(empty)},
        {"directory", refused_load(dir.root())},
        {"check truncated", refused_check(truncated)},
        {"check weights", refused_check(weights_only)},
        {"inference on a too long input",
         [&] {
             int32_t out_length = -1;
             // `&&` finishes the call before `out_length` is read. Having started at -1, it can be
             // 0 only if the failing call wrote it.
             return torch_inference(model, too_long.data(), static_cast<int32_t>(too_long.size()), &out_length) ==
                        nullptr &&
                    out_length == 0;
         }},
    };
    const Plateau plateau = plateau_of_failures(cases, 100);
    // The inference case refers to `model`, so it may be unloaded only after the last round.
    torch_unload_model(model);
    EXPECT_TRUE(stays_within(plateau, kSmallBound));
}

TEST(ResidentMemory, FailingManifestOpensAndReadsReachAPlateau) {
    TempDir dir;
    const std::string good = dir.path("good.manifest");
    manifest::write_manifest(good, {{"w", torch::ones({64, 64})}});
    const std::string truncated = dir.path("truncated.manifest");
    // The closing record of a zip archive without a comment takes 22 bytes, so losing the last 30
    // removes it along with the end of the directory.
    write_prefix(good, truncated, test::read_bytes(good).size() - 30);
    const std::string no_manifest = dir.path("no_manifest.zip");
    test::write_archive(no_manifest, {{"data/s", test::counting_floats(4096)}});
    const std::string bad_number = dir.path("bad_number.manifest");
    test::write_manifest_archive(bad_number, R"({"w": {"storage_key": "s", "offset": 0, "shape": [4], "numel": x}})");
    const std::string past_end = dir.path("past_end.manifest");
    // This archive opens, and only reading its tensors fails. With 16 values stored, "w" would
    // need elements 14 to 17, two past the end, and "n" would begin two before the start.
    test::write_manifest_archive(past_end,
                                 R"({"w": {"storage_key": "s", "offset": 14, "shape": [4], "numel": 4},
                                     "n": {"storage_key": "s", "offset": -2, "shape": [4], "numel": 4}})",
                                 test::counting_floats(16));
    const std::string text = dir.path("text.manifest");
    test::write_text(text, "not an archive at all\n");

    // One handle serves both tensor cases in all rounds, so those measure failing reads alone. It
    // is closed after the last round.
    ManifestData* outside = manifest_open(past_end.c_str());
    ASSERT_NE(outside, nullptr);
    auto refused_open = [](const std::string& path) { return [path] { return manifest_open(path.c_str()) == nullptr; }; };
    const std::vector<FailingCall> cases = {
        {"missing", refused_open(dir.path("missing.manifest"))},
        {"text", refused_open(text)},
        {"truncated", refused_open(truncated)},
        {"no manifest.json", refused_open(no_manifest)},
        {"number without digits", refused_open(bad_number)},
        {"directory", refused_open(dir.root())},
        {"offset past the end", [&] { return !manifest_get_tensor(outside, "w").defined(); }},
        {"negative offset", [&] { return !manifest_get_tensor(outside, "n").defined(); }},
    };
    const Plateau plateau = plateau_of_failures(cases, 100);
    manifest_close(outside);
    EXPECT_TRUE(stays_within(plateau, kSmallBound));
}

TEST(ResidentMemory, FailingWavReadsAndWritesReachAPlateau) {
    using namespace test::wav;
    TempDir dir;
    const std::string rate_4g = dir.path("rate_4g.wav");
    test::write_bytes(rate_4g, riff({pcm16_fmt(1, 0xFFFFFFFF), data_chunk({1, 2, 3})}));
    const std::string channels_65535 = dir.path("channels_65535.wav");
    test::write_bytes(channels_65535, riff({pcm16_fmt(65535, 16000), data_chunk({1, 2, 3})}));
    const std::string list_4gb = dir.path("list_4gb.wav");
    // The LIST chunk declares 4294967280 bytes but carries two. A reader that allocated by the
    // declared size would ask for almost 4 GB.
    test::write_bytes(list_4gb, riff({pcm16_fmt(1, 16000), Chunk{"LIST", {1, 2}, 0xFFFFFFF0LL}, data_chunk({1, 2})}));
    const std::string float_format = dir.path("float.wav");
    test::write_bytes(float_format, riff({fmt_chunk(3, 1, 16000, 32), data_chunk({1, 2, 3, 4})}));
    const std::string good = dir.path("good.wav");
    write_wav(good, 32000);
    const std::string truncated = dir.path("truncated.wav");
    // 44 bytes are the RIFF header (12), the format chunk (8 + 16) and the data chunk's header
    // (8), so samples are declared and none follow.
    write_prefix(good, truncated, 44);
    std::vector<float> samples = test_samples(32000);
    const AudioData record = audio_from_floats(samples.data(), 32000, 16000, 1);
    const std::string limited_output = dir.path("limited.wav");

    auto refused_read = [](const std::string& path) {
        return [path] {
            AudioData audio = filled_record();
            // Checked before `audio_free`, so that null samples are the work of the failing read
            // and not of the cleanup.
            const bool refused = audio_read_wav(path.c_str(), &audio) == -1 && audio.samples == nullptr;
            audio_free(&audio);
            return refused;
        };
    };
    const std::vector<FailingCall> cases = {
        {"rate of 4294967295 Hz", refused_read(rate_4g)},
        {"65535 channels", refused_read(channels_65535)},
        {"LIST chunk declaring 4 GB", refused_read(list_4gb)},
        {"float samples", refused_read(float_format)},
        {"data cut at its header", refused_read(truncated)},
        {"not a WAV file", refused_read(good + ".missing")},
        {"write to /dev/full", [&] { return audio_write_wav("/dev/full", &record) == -1; }},
        {"write to a directory", [&] { return audio_write_wav(dir.root().c_str(), &record) == -1; }},
        {"write past the file-size limit",
         [&] {
             // The limit lasts for this call only, ending with the closure's scope. Even at one
             // byte each, 32000 samples do not fit in 16384 bytes, so the write breaks off midway,
             // and the partial output must not remain.
             FileSizeLimit limit(16384);
             return audio_write_wav(limited_output.c_str(), &record) == -1 &&
                    !std::filesystem::exists(limited_output);
         }},
    };
    const Plateau plateau = plateau_of_failures(cases, 200);
    EXPECT_TRUE(stays_within(plateau, kSmallBound));
}

// The network of a voice converter is built before its weights are matched:
// a failed fill must release all of it.
TEST(ResidentMemory, FailingFreeVCLoadsReachAPlateau) {
    TempDir dir;
    const std::string unrelated = dir.path("unrelated.manifest");
    manifest::write_manifest(unrelated, {{"something.else", torch::ones({3})}});
    const std::string wrong_shape = dir.path("wrong_shape.manifest");
    // The name is meant to match and the shape not to. The expected text is the same as for a
    // foreign name, so a mismatched tensor does not count as found.
    manifest::write_manifest(wrong_shape, {{"enc_p.pre.bias", torch::ones({5})}});
    const std::string text = dir.path("text.manifest");
    test::write_text(text, "{}");
    auto refused = [](const std::string& path, const std::string& text) {
        return [path, text] {
            // The whole message is compared, path included. A null error becomes an empty string
            // first, since a `std::string` must not be built from null.
            return freevc_load(path.c_str(), nullptr, 0) == nullptr &&
                   std::string(freevc_get_last_error() ? freevc_get_last_error() : "") == text;
        };
    };
    const std::vector<FailingCall> cases = {
        {"missing", refused(dir.path("missing.manifest"), "Cannot open manifest " + dir.path("missing.manifest") + ": No such file or directory")},
        {"not an archive", refused(text, "Manifest " + text + " is not a weights archive (no readable zip directory)")},
        {"no matching names", refused(unrelated, "Manifest " + unrelated + ": none of the network's parameters is in it")},
        {"only a mismatched shape", refused(wrong_shape, "Manifest " + wrong_shape + ": none of the network's parameters is in it")},
    };
    const Plateau plateau = plateau_of_failures(cases, 6);
    int64_t network_bytes = 0;
    // This network is built after the measurement, so it adds nothing to the plateau. The loop
    // runs over a vector of tensors returned by value, which keep their storage alive after the
    // temporary model is gone.
    for (const auto& parameter : freevc::FreeVCModel()->parameters()) {
        network_bytes += parameter.numel() * static_cast<int64_t>(sizeof(float));
    }
    // A network left behind by any of the four failures would exceed the bound.
    const int64_t bound = network_bytes / 2;
    // The bound follows the network's size: at half of it, even one complete copy left in memory
    // is too much, which is why six rounds are enough.
    EXPECT_TRUE(stays_within(plateau, bound));
}

} // namespace
} // namespace timbre::reliability
