// What the tool and a C host do with outputs through links, devices and
// pipes, hostile WAV headers, WAVs other programs write, non-finite values and
// incomplete models: the exit status or status, what the user reads, and the
// files afterwards. The full-size cases are in refusals_slow_test.cpp.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>
#include <torch/torch.h>

#include "audio_io/wav_bytes.h"
#include "cli/command_line.h"
#include "freevc_network/freevc_key_map.h"
#include "freevc_network/freevc_model.h"
#include "manifest/archive_builder.h"
#include "manifest/manifest_writer.h"
#include "reliability/refusal_table.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::reliability {
namespace {

using cli_test::quoted;
using cli_test::tool_command;
using test::TempDir;

// 2LL << 30 is 2147483648 bytes, twice kMemoryBound, and megabytes() prints it as 2048.00 MB. The
// comparison is strict, so a peak of exactly this size fails.
constexpr int64_t kHostileHeaderBound = 2LL << 30; // resident bytes of a refused hostile header

// The C host prints a status as its integer value, so the expected texts are built from the enum
// and follow it if its values are renumbered.
std::string status_text(TimbreStatus status) { return std::to_string(static_cast<int>(status)); }

// `command | cat > into` that finishes, with the command's own exit status.
std::string piped(const std::string& command, const std::string& into) {
    // pipefail makes a failing command show through although cat succeeds. The script is quoted as
    // a whole for bash and `into` is quoted once more inside it, so both layers are needed for a
    // path with spaces. After 300 seconds timeout ends a pipe that never closes, and its status
    // 124 then fails a row that expects 0.
    return "timeout 300 bash -o pipefail -c " + quoted(command + " | cat > " + quoted(into));
}

// Quotes each argument by itself, so that paths and values such as "-1" reach the host as single
// words.
std::string c_host(const std::vector<std::string>& arguments) {
    std::string command = quoted(TIMBRE_C_HOST_PATH);
    for (const std::string& argument : arguments) {
        command += " " + quoted(argument);
    }
    return command;
}

// What a manifest of the voice converter lacks, if anything.
enum class Flaw { none, missing_entry, wrong_shape, bad_offset };

// A manifest of every parameter of the converter, all entries reading one
// record of zeros (the values do not matter to a load), but for `flaw` in the
// entry of `flawed`.
void write_converter_manifest(const std::string& path, Flaw flaw, const std::string& flawed) {
    // The network is built just to list its parameter names and shapes; its values are not read.
    freevc::FreeVCModelImpl network;
    int64_t largest = 0;
    for (const auto& parameter : network.named_parameters()) {
        // The shared record must be as long as the largest parameter, since each unflawed entry
        // reads from offset 0.
        largest = std::max(largest, parameter.value().numel());
    }
    std::string json = "{";
    for (const auto& parameter : network.named_parameters()) {
        // Entries are named through the key map, so `flawed` has to be given in that mapped form
        // too. A name that matches nothing leaves the manifest complete.
        const std::string name = freevc::freevc_key_map(parameter.key());
        std::vector<int64_t> shape = parameter.value().sizes().vec();
        int64_t offset = 0;
        if (name == flawed) {
            if (flaw == Flaw::missing_entry) {
                // Leaving the entry out cannot leave a stray comma, because the separator further
                // down depends on what has already been written to `json`.
                continue;
            }
            if (flaw == Flaw::wrong_shape) {
                // Reversing and appending a 1 keeps the product of the sizes: {4, 2, 3} becomes
                // {3, 2, 4, 1}, still 24 values. So "numel" still agrees with the entry's shape,
                // and the extra dimension makes the shape differ even where the reversed sizes
                // read the same.
                std::reverse(shape.begin(), shape.end());
                shape.push_back(1);
            }
            if (flaw == Flaw::bad_offset) {
                // The entry ends one value past the record. With a largest parameter of 100 values
                // and one of 10 here, the offset is 91 and the end 101. It is the smallest offset
                // that is out of range, so an off-by-one in the bounds check would show.
                offset = largest - parameter.value().numel() + 1;
            }
        }
        std::string dims;
        for (const int64_t size : shape) {
            dims += (dims.empty() ? "" : ", ") + std::to_string(size);
        }
        // "numel" is taken from the real parameter, also for the wrong shape. A size over 1 means
        // that an entry already follows the opening brace, which is when a comma is due.
        json += std::string(json.size() > 1 ? ", " : "") + "\"" + name + "\": {\"storage_key\": \"s\", \"offset\": " +
                std::to_string(offset) + ", \"shape\": [" + dims + "], \"numel\": " +
                std::to_string(parameter.value().numel()) + "}";
    }
    json += "}";
    // The key "s" in the entries stands for the record data/s. It holds four zero bytes for each
    // value of the largest parameter.
    test::write_archive(path, {{"manifest.json", json},
                               {"data/s", std::string(static_cast<size_t>(largest) * sizeof(float), '\0')}});
}

// The tests share one folder, whose inputs are written once. A test that adds outputs or links
// removes them at its end, so that the next one starts from the same inputs.
class Refusals : public ::testing::Test {
protected:
    // A failed ASSERT returns from this function at once, so the files written further down would
    // then not exist.
    static void SetUpTestSuite() {
        using namespace test::wav;
        // This has to come first, because path() goes through dir_.
        dir_ = new TempDir();
        test::StderrCapture quiet;
        torch::jit::Module half("Half");
        // The model has no parameters and halves its input, so its output depends on the input
        // samples alone.
        half.define("def forward(self, x):\n    return x * 0.5\n");
        half.save(path("half.pt"));
        write_wav(path("in.wav"), 16000);
        test::write_text(path("garbage.bin"), "no weights here\n");
        std::string output;
        // The reference is written by the tool itself to a plain path. Comparing with it shows
        // that links and pipes receive the same bytes as a plain file; it does not show that the
        // samples are right.
        ASSERT_EQ(test::run_command(tool_command({"run", path("half.pt"), path("in.wav"), path("expected.wav")}), &output),
                  0)
            << output;
        // One header field is out of range in each of these, and the other keeps an ordinary
        // value. 0xFFFFFFFF and 65535 are the largest values that their 32-bit and 16-bit fields
        // can hold.
        for (const auto& [name, channels, rate] : std::vector<std::tuple<std::string, int, uint32_t>>{
                 {"rate_0.wav", 1, 0},
                 {"rate_1.wav", 1, 1},
                 {"rate_4g.wav", 1, 0xFFFFFFFF},
                 {"rate_1m.wav", 1, 1000000},
                 {"channels_0.wav", 0, 16000},
                 {"channels_65535.wav", 65535, 16000}}) {
            // 32000 real samples follow each header, so a refusal cannot come from missing data.
            // The cast loses nothing, as the channel counts listed go no higher than 65535.
            test::write_bytes(path(name), riff({pcm16_fmt(static_cast<uint16_t>(channels), rate),
                                                data_chunk(std::vector<int16_t>(32000, 100))}));
        }
        // sox writing to a pipe cannot fill in the data size afterwards.
        ASSERT_EQ(test::run_command("sox -D -R -r 16000 -c 1 -n -b 16 -e signed-integer -t wav - synth 100s sine 440 "
                                    "vol 0.5 | cat > " + quoted(path("sox_piped.wav")),
                                    &output),
                  0)
            << "sox is needed to write the piped WAV: " << output;
        // A converter manifest of one tensor, and whole ones but for one flaw.
        const std::string flawed = "dec.conv_pre.weight";
        // named_parameters() returns its dictionary by value and the tensors in it are reference
        // counted, so the loop can go on after the temporary model is gone.
        bool named = false;
        for (const auto& parameter : freevc::FreeVCModel()->named_parameters()) {
            named = named || freevc::freevc_key_map(parameter.key()) == flawed;
            if (parameter.key() == "enc_p.pre.bias") {
                // This manifest holds a single zero tensor. The tests rely on it filling 1 of 471
                // parameters: a strict load refuses it, and a load that is not strict accepts it.
                manifest::write_manifest(path("one.manifest"), {{parameter.key(), torch::zeros_like(parameter.value())}});
            }
        }
        // If the network renamed this tensor, no entry would match, and the three flawed manifests
        // below would be written complete without any error. Stopping here names the cause.
        ASSERT_TRUE(named) << flawed << " is no tensor of the converter";
        write_converter_manifest(path("complete.manifest"), Flaw::none, flawed);
        write_converter_manifest(path("missing.manifest"), Flaw::missing_entry, flawed);
        write_converter_manifest(path("shape.manifest"), Flaw::wrong_shape, flawed);
        write_converter_manifest(path("offset.manifest"), Flaw::bad_offset, flawed);
    }
    static void TearDownTestSuite() {
        // The null pointer set afterwards keeps path() from reaching a deleted object, and
        // deleting null is harmless if the set-up never allocated.
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path(name); }
    static std::vector<uint8_t> expected_output() { return test::read_bytes(path("expected.wav")); }

    // Static because the suite's set-up and tear-down are static, and a pointer so that the
    // folder's life ends in TearDownTestSuite and not at program exit.
    static TempDir* dir_;
};
TempDir* Refusals::dir_ = nullptr;

// Outputs: a link's file is replaced and the link stays; devices and pipes are
// written straight through and finish.
TEST_F(Refusals, OutputsThroughLinksDevicesAndPipes) {
    // Three bytes that are no WAV, so that leaving the target untouched cannot pass for a
    // successful write.
    test::write_bytes(path("real.wav"), {1, 2, 3});
    // The link's target is relative, so it is resolved from the link's own folder. The checks
    // below compare this text as stored.
    std::filesystem::create_symlink("real.wav", path("link.wav"));
    std::filesystem::create_symlink("/dev/null", path("null_link.wav"));
    std::filesystem::create_symlink("/dev/stdout", path("stdout_link.wav"));
    auto run_into = [](const std::string& output) { return tool_command({"run", path("half.pt"), path("in.wav"), output}); };
    // The inner function copies `name`, because the table calls it long after this call has
    // returned.
    auto same_as_expected = [](const std::string& name) {
        return [name](const std::map<std::string, Entry>& after) {
            ASSERT_EQ(after.count(name), 1u);
            EXPECT_EQ(after.at(name).bytes, expected_output()) << name;
        };
    };
    // at() throws if a link has vanished, and a link that was replaced by a regular file fails on
    // its kind or its empty target.
    auto links_stay = [](const std::map<std::string, Entry>& after) {
        EXPECT_EQ(after.at("link.wav").kind, "link");
        EXPECT_EQ(after.at("link.wav").link, "real.wav");
        EXPECT_EQ(after.at("null_link.wav").link, "/dev/null");
        EXPECT_EQ(after.at("stdout_link.wav").link, "/dev/stdout");
    };
    // 8000 frames are what the C host's write command produces, the same count as in the size
    // check of its row.
    const std::string read_back_1 = "frames 8000 rate 16000 channels 1";
    // The rows run in order on the same folder. The C host's write through link.wav must come
    // after the tool's, as the read-back below expects the host's 8000 frames, and the two refused
    // writes after it must leave real.wav as it was. The host exits with 0 even when its call is
    // refused, so the refusal is checked in the printed text. Rows that pipe the audio have an
    // empty message, which matches any output; there a status line on standard output would end up
    // in the WAV and break the byte comparison.
    const std::vector<RefusalCase> cases = {
        {"run into a link to a file", run_into(path("link.wav")), 0, "wrote " + path("link.wav"), {"real.wav"},
         [&](const std::map<std::string, Entry>& after) {
             links_stay(after);
             same_as_expected("real.wav")(after);
         }},
        {"run into a link to /dev/null", run_into(path("null_link.wav")), 0, "wrote", {}, links_stay},
        {"run into a link to /dev/stdout, piped", piped(run_into(path("stdout_link.wav")), path("piped.wav")), 0, "",
         {"piped.wav"}, same_as_expected("piped.wav")},
        {"run into /dev/null", run_into("/dev/null"), 0, "wrote /dev/null", {}, nullptr},
        {"run into /dev/stdout piped to another process", piped(run_into("/dev/stdout"), path("piped2.wav")), 0, "",
         {"piped2.wav"}, same_as_expected("piped2.wav")},
        {"C host writes through a link to a file", c_host({"write", path("link.wav"), "16000", "1"}), 0,
         "call write 0 0 (null)", {"real.wav"},
         [&](const std::map<std::string, Entry>& after) {
             links_stay(after);
             // A 44-byte header and 8000 mono samples of two bytes make 16044 bytes.
             EXPECT_EQ(after.at("real.wav").bytes.size(), 44u + 2u * 8000u);
         }},
        {"C host writes through a link to /dev/null", c_host({"write", path("null_link.wav"), "16000", "1"}), 0,
         "call write 0 0 (null)", {}, links_stay},
        {"C host writes 70000 channels", c_host({"write", path("link.wav"), "16000", "70000"}), 0,
         "call write -1 " + status_text(TIMBRE_ERROR_INVALID_ARGUMENT) + " Unsupported channel count in the record for " +
             path("link.wav") + ": 70000 (expected 1 to 64)",
         {}, links_stay},
        {"C host writes at -1 Hz", c_host({"write", path("link.wav"), "-1", "1"}), 0,
         "call write -1 " + status_text(TIMBRE_ERROR_INVALID_ARGUMENT) + " Unsupported sample rate in the record for " +
             path("link.wav") + ": -1 Hz (expected 1000 to 768000 Hz)",
         {}, links_stay},
    };
    run_refusal_table(dir_->root(), cases);
    // The link's file, read back through the link.
    std::string output;
    // Reading by the link's name shows that the link still leads to a whole WAV after the refused
    // writes.
    EXPECT_EQ(test::run_command(c_host({"read", path("link.wav")}), &output), 0);
    EXPECT_NE(output.find(read_back_1), std::string::npos) << output;
    for (const char* name : {"real.wav", "link.wav", "null_link.wav", "stdout_link.wav", "piped.wav", "piped2.wav"}) {
        // remove() deletes a link itself and not what it points to, so the devices are untouched
        // and link.wav can go after real.wav has.
        std::filesystem::remove(path(name));
    }
}

// Header values no recording has are refused as the file is read, before any
// model is loaded or any sample resampled, in little memory.
TEST_F(Refusals, HostileHeadersAreRefusedNamingFieldAndValue) {
    // `refusal` is the part of the message that the tool and the C host share; the tool puts its
    // own "cannot read ... as audio" before it.
    struct Header {
        std::string file;
        std::string refusal;
    };
    // The rate of 4294967295 must be printed unsigned, so a reader that kept it as a signed 32-bit
    // number and showed -1 would fail. The blank after a channel count marks the end of the
    // number.
    const std::vector<Header> headers = {
        {"rate_0.wav", "Unsupported sample rate in the header of " + path("rate_0.wav") + ": 0 Hz"},
        {"rate_1.wav", "Unsupported sample rate in the header of " + path("rate_1.wav") + ": 1 Hz"},
        {"rate_4g.wav", "Unsupported sample rate in the header of " + path("rate_4g.wav") + ": 4294967295 Hz"},
        {"rate_1m.wav", "Unsupported sample rate in the header of " + path("rate_1m.wav") + ": 1000000 Hz"},
        {"channels_0.wav", "Unsupported channel count in the header of " + path("channels_0.wav") + ": 0 "},
        {"channels_65535.wav", "Unsupported channel count in the header of " + path("channels_65535.wav") + ": 65535 "},
    };
    // Six headers with four rows each give 24 cases. Where a model is named it is garbage.bin, so
    // a command that loaded models first would report that file instead of the header. None of the
    // rows may create an output.
    std::vector<RefusalCase> cases;
    for (const Header& h : headers) {
        cases.push_back({"features of " + h.file,
                         tool_command({"features", path(h.file), path("out.npy"), "--wavlm", path("garbage.bin")}), 1,
                         "timbre: cannot read " + path(h.file) + " as audio: " + h.refusal, {}, nullptr});
        cases.push_back({"convert of " + h.file,
                         tool_command({"convert", path(h.file), path("in.wav"), path("out.wav"), "--model",
                                       path("garbage.bin"), "--wavlm", path("garbage.bin")}),
                         1, "timbre: cannot read " + path(h.file) + " as audio: " + h.refusal, {}, nullptr});
        cases.push_back({"run on " + h.file, tool_command({"run", path("half.pt"), path(h.file), path("out.wav")}), 1,
                         "timbre: cannot read " + path(h.file) + " as audio: " + h.refusal, {}, nullptr});
        cases.push_back({"C host reads " + h.file, c_host({"read", path(h.file)}), 0,
                         "call read -1 " + status_text(TIMBRE_ERROR_UNSUPPORTED) + " " + h.refusal, {}, nullptr});
    }
    run_refusal_table(dir_->root(), cases);
    for (const Header& h : headers) {
        // Here the hostile file is the second input of convert, while the table above had it as
        // the first. Exit statuses are not looked at in this loop, just the memory used.
        for (const std::string& command :
             {tool_command({"features", path(h.file), path("out.npy"), "--wavlm", path("garbage.bin")}),
              tool_command({"convert", path("in.wav"), path(h.file), path("out.wav"), "--model", path("garbage.bin"),
                            "--wavlm", path("garbage.bin")})}) {
            const int64_t peak = peak_resident_bytes(command);
            std::printf("peak resident memory of %s: %s\n", command.c_str(), megabytes(peak).c_str());
            // peak_in_child returns -1 when it cannot measure, and that would pass the upper bound
            // below, so a positive peak is required first.
            EXPECT_GT(peak, 0) << command;
            EXPECT_LT(peak, kHostileHeaderBound) << command;
        }
    }
}

// What other programs write: sox into a pipe, extensible 16-bit PCM.
TEST_F(Refusals, WavsOthersWriteAreRead) {
    // `samples` counts the values of all channels together: 10 frames of 3 channels are 30
    // samples, or 44 + 60 = 104 bytes. The size alone cannot tell 3 channels from 1, so the C host
    // reads the file back for the channel count.
    auto frames_of = [](const std::string& name, int channels, size_t samples) {
        return [=](const std::map<std::string, Entry>& after) {
            ASSERT_EQ(after.count(name), 1u);
            EXPECT_EQ(after.at(name).bytes.size(), 44u + 2u * samples) << name;
            std::string output;
            EXPECT_EQ(test::run_command(c_host({"read", path(name)}), &output), 0);
            EXPECT_NE(output.find("channels " + std::to_string(channels)), std::string::npos) << output;
        };
    };
    const std::string extensible = test::fixture_path("audio_io/sox_three_channel.wav");
    // The piped file must give exactly the 100 samples that sox was told to make, although its
    // header could not be completed. The extensible file lies outside the test's folder, so the
    // table's snapshots do not cover it.
    const std::vector<RefusalCase> cases = {
        {"C host reads a piped sox WAV", c_host({"read", path("sox_piped.wav")}), 0,
         "frames 100 rate 16000 channels 1", {}, nullptr},
        {"run on a piped sox WAV", tool_command({"run", path("half.pt"), path("sox_piped.wav"), path("sox_out.wav")}), 0,
         "wrote " + path("sox_out.wav") + ": 100 samples", {"sox_out.wav"}, frames_of("sox_out.wav", 1, 100)},
        {"C host reads extensible 16-bit PCM", c_host({"read", extensible}), 0, "frames 10 rate 16000 channels 3", {},
         nullptr},
        {"run on extensible 16-bit PCM", tool_command({"run", path("half.pt"), extensible, path("ext_out.wav")}), 0,
         "wrote " + path("ext_out.wav") + ": 30 samples, 3 channels", {"ext_out.wav"}, frames_of("ext_out.wav", 3, 30)},
    };
    run_refusal_table(dir_->root(), cases);
    std::filesystem::remove(path("sox_out.wav"));
    std::filesystem::remove(path("ext_out.wav"));
}

// NaN, infinity and samples scaled by 1e30 given to every function that takes
// samples or an embedding: refused, with no output.
TEST_F(Refusals, NonFiniteValuesAreRefused) {
    const std::string invalid = status_text(TIMBRE_ERROR_INVALID_ARGUMENT);
    std::string output;
    // One run of the host makes all the calls, and it exits with 0 although most are refused. The
    // model is one.manifest, which this command has to accept with a single tensor.
    ASSERT_EQ(test::run_command(c_host({"nonfinite", path("one.manifest")}), &output), 0) << output;
    // 1e30 is finite in a float, whose limit is about 3.4e38, so that input is not refused as an
    // invalid argument; the error expected is the model's, about its result. The speaker_embedding
    // call that succeeds shows that earlier refusals do not stop a good call. The loop looks for
    // each text anywhere in the output, so their order is not checked.
    for (const std::string& expected : std::vector<std::string>{
             "call load 1 0 (null)",
             "call convert_audio_nan_source 0 " + invalid + " source holds NaN at index 3 (every value must be finite)",
             "out_count 0",
             "call speaker_embedding_nan_target -1 " + invalid + " target holds NaN at index 3",
             "call convert_audio_infinite_target 0 " + invalid + " target holds +infinity at index 3",
             "call speaker_embedding 0 0 (null)",
             "call convert_with_nan_embedding 0 " + invalid + " embedding holds NaN at index 100",
             "call speaker_embedding_1e30_target -1 " + status_text(TIMBRE_ERROR_MODEL) +
                 " The speaker embedding's values are not finite: ",
         }) {
        EXPECT_NE(output.find(expected), std::string::npos) << "no '" << expected << "' in\n" << output;
    }
}

// Incomplete manifests through the tool: refused, naming how many of how
// many and the first missing, unless --allow-incomplete; the C host's strict
// load likewise.
TEST_F(Refusals, IncompleteManifestsAreRefusedUnlessAllowed) {
    // This must be the same name that SetUpTestSuite gave to the flawed manifests.
    const std::string flawed = "dec.conv_pre.weight";
    // With garbage.bin as the WavLM companion no conversion can finish, so exit status 1 is
    // expected with the flag as well. The message tells how far the command got, and out.wav must
    // not appear.
    auto convert = [](const std::string& manifest, bool allow) {
        std::vector<std::string> arguments = {"convert", path("in.wav"), path("in.wav"), path("out.wav"), "--model",
                                              path(manifest), "--wavlm", path("garbage.bin")};
        if (allow) {
            arguments.push_back("--allow-incomplete");
        }
        return tool_command(arguments);
    };
    const std::string incomplete = " is incomplete: it fills ";
    // The counts are written out, so adding or removing a network parameter means changing 470 and
    // 471 here. The parenthesis is left open for each row to add its own reason, such as "no such
    // entry)" or "shape ".
    const std::string all_but_one = "470 of the network's 471 parameters; not filled: " + flawed + " (";
    // With --allow-incomplete the converter loads and only the garbage WavLM companion stops it.
    const std::string went_on = ": WavLM not loaded (Failed to load state dict: " + path("garbage.bin");
    // Each flaw is tried twice: refused as incomplete without the flag, and with it stopped later,
    // at the companion. The complete manifest also runs without the flag, which shows that the
    // strict check lets a whole one through.
    const std::vector<RefusalCase> cases = {
        {"convert with one tensor", convert("one.manifest", false), 1,
         "timbre: Manifest " + path("one.manifest") + incomplete + "1 of the network's 471 parameters; not filled: ",
         {}, nullptr},
        {"convert with one tensor, --allow-incomplete", convert("one.manifest", true), 1, went_on, {}, nullptr},
        {"convert with a tensor missing", convert("missing.manifest", false), 1,
         "timbre: Manifest " + path("missing.manifest") + incomplete + all_but_one + "no such entry)", {}, nullptr},
        {"convert with a tensor missing, --allow-incomplete", convert("missing.manifest", true), 1, went_on, {},
         nullptr},
        {"convert with a tensor of the wrong shape", convert("shape.manifest", false), 1,
         "timbre: Manifest " + path("shape.manifest") + incomplete + all_but_one + "shape ", {}, nullptr},
        {"convert with a tensor of the wrong shape, --allow-incomplete", convert("shape.manifest", true), 1, went_on,
         {}, nullptr},
        {"convert with a tensor at a bad offset", convert("offset.manifest", false), 1,
         "timbre: Manifest " + path("offset.manifest") + incomplete + all_but_one, {}, nullptr},
        {"convert with a tensor at a bad offset, --allow-incomplete", convert("offset.manifest", true), 1, went_on, {},
         nullptr},
        // A complete manifest passes; the garbage companion is what a strict load refuses then.
        {"convert with a complete manifest", convert("complete.manifest", false), 1,
         "timbre: WavLM companion: Failed to load state dict: " + path("garbage.bin"), {}, nullptr},
        {"C host loads one tensor strictly and not", c_host({"strict", path("one.manifest"), path("garbage.bin")}), 0,
         "call load_strict 0 " + status_text(TIMBRE_ERROR_MODEL) + " Manifest " + path("one.manifest") + incomplete,
         {}, [](const std::map<std::string, Entry>&) {}},
    };
    run_refusal_table(dir_->root(), cases);
    std::string output;
    // A row of the table looks for one fragment, so the command runs again to check the second
    // load: the same manifest that the strict call refused is accepted by the one that is not
    // strict.
    ASSERT_EQ(test::run_command(c_host({"strict", path("one.manifest"), path("garbage.bin")}), &output), 0);
    EXPECT_NE(output.find("call load_not_strict 1 0 (null)"), std::string::npos) << output;
}

// A full disk under an existing output, and a read-only folder: the old file
// stays whole, no temporary file is left, and the tool finds a read-only
// folder before it loads any model.
TEST_F(Refusals, FullDiskAndReadOnlyFolder) {
    // Mounting usually needs privileges, so a failure here skips the test. The mounts end with
    // this function, the read-only one first, before the suite deletes the folder that holds them.
    SmallMount full(path("full"), "size=64k");
    if (!full.mounted()) {
        GTEST_SKIP() << full.reason();
    }
    // 50 kB of an earlier output, and too little room left for a new one of 16 kB or more.
    std::vector<uint8_t> old(50000, 0x5a);
    // With pages of 4 KiB, 50000 bytes take 13 pages, or 53248 bytes, and leave 12288 of the
    // 65536. The C host's 16044 bytes do not fit beside that.
    test::write_bytes(path("full/old.wav"), old);
    SmallMount read_only(path("ro"), "size=64k");
    // An assertion and not a skip, because the first mount has just shown that mounting works
    // here.
    ASSERT_TRUE(read_only.mounted()) << read_only.reason();
    test::write_bytes(path("ro/old.wav"), old);
    // old.wav had to be written before this point, since nothing can be created on the mount
    // afterwards.
    ASSERT_TRUE(read_only.make_read_only()) << "cannot remount " << path("ro") << " read-only";
    // Writing over old.wav after emptying it would find enough room and succeed, so the full-disk
    // rows also show that the old file is not given up first. The convert and features rows name
    // garbage models, so the folder must be reported before a model is read. The tool names the
    // folder in its message, while the C host reports the file it could not write.
    const std::vector<RefusalCase> cases = {
        {"run onto a full disk", tool_command({"run", path("half.pt"), path("in.wav"), path("full/old.wav")}), 1,
         "timbre: cannot write WAV file '" + path("full/old.wav") + "': Cannot write " + path("full/old.wav") +
             ": No space left on device",
         {}, nullptr},
        {"C host writes onto a full disk", c_host({"write", path("full/old.wav"), "16000", "1"}), 0,
         "call write -1 " + status_text(TIMBRE_ERROR_IO) + " Cannot write " + path("full/old.wav") +
             ": No space left on device",
         {}, nullptr},
        {"run into a read-only folder", tool_command({"run", path("half.pt"), path("in.wav"), path("ro/old.wav")}), 1,
         "timbre: cannot write output WAV '" + path("ro/old.wav") + "': folder '" + path("ro") +
             "': Read-only file system",
         {}, nullptr},
        {"convert into a read-only folder, before its garbage models",
         tool_command({"convert", path("in.wav"), path("in.wav"), path("ro/new.wav"), "--model", path("garbage.bin"),
                       "--wavlm", path("garbage.bin")}),
         1, "timbre: cannot write output WAV '" + path("ro/new.wav") + "': folder '" + path("ro") + "': Read-only", {},
         nullptr},
        {"features into a read-only folder",
         tool_command({"features", path("in.wav"), path("ro/new.npy"), "--wavlm", path("garbage.bin")}), 1,
         "timbre: cannot write output file '" + path("ro/new.npy") + "': folder '" + path("ro") + "': Read-only", {},
         nullptr},
        {"C host writes into a read-only folder", c_host({"write", path("ro/old.wav"), "16000", "1"}), 0,
         "call write -1 " + status_text(TIMBRE_ERROR_IO) + " Cannot write " + path("ro/old.wav") +
             ": Read-only file system",
         {}, nullptr},
    };
    // The snapshots descend into both mounts, so a temporary file left on either of them would be
    // found.
    run_refusal_table(dir_->root(), cases);
    // The table compares each row with the state just before it; this compares the files with the
    // bytes first written.
    EXPECT_EQ(test::read_bytes(path("full/old.wav")), old);
    EXPECT_EQ(test::read_bytes(path("ro/old.wav")), old);
}

} // namespace
} // namespace timbre::reliability
