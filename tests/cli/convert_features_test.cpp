// timbre convert and timbre features: argument and input-file handling.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "freevc_network/freevc_model.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// One run of the tool: the arguments after the program name, the exact exit status, and a piece of
// text its output must hold. In the tables below, status 2 goes with a wrongly written command
// line and status 1 with a well-formed one that fails on a file, a model or the device.
struct Invocation {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string expected_text; // in the combined output
};

// The fixture gives each test a folder with two usable recordings, one that is too short and one
// file that is no model. A table row then spoils a single thing and can expect the message for
// exactly that.
class ConvertFeatures : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.path("source.wav");
        target = dir.path("target.wav");
        short_wav = dir.path("short.wav");
        not_a_model = dir.path("not-a-model.bin");
        write_test_wav(source, 16000, 16000, 220.0);
        write_test_wav(target, 22050, 22050, 330.0);
        // 300 samples at 16 kHz stay below the 400 that the features command needs for its first
        // frame. The file is already at 16 kHz, so the count in the message is the count written
        // here.
        write_test_wav(short_wav, 300, 16000, 220.0);
        // The file exists and can be read, so a run gets past the checks for absent files and
        // fails when the content is parsed. It also serves as an input that is not audio.
        test::write_text(not_a_model, "these bytes are no weights\n");
    }

    // Uses EXPECT and not ASSERT, so one failing row does not hide the rows after it. The label
    // and the tool's output are printed with a failure, because the loop gives no other hint of
    // which row it was.
    void check(const std::vector<Invocation>& cases) {
        for (const auto& invocation : cases) {
            std::string output;
            const int status = run_command(tool_command(invocation.arguments), &output);
            EXPECT_EQ(status, invocation.status) << invocation.label << "\n" << output;
            EXPECT_NE(output.find(invocation.expected_text), std::string::npos) << invocation.label << "\n" << output;
        }
    }

    TempDir dir;
    std::string source, target, short_wav, not_a_model;
};

// The rows also fix the order of the tool's checks. Absent audio and a missing output folder are
// reported although the model files are garbage, so both must be noticed before the models are
// loaded.
TEST_F(ConvertFeatures, ConvertRefusesBadArgumentsAndUnreadableFiles) {
    const std::string out = dir.path("out.wav");
    const std::string absent = dir.path("absent.wav");
    const std::vector<std::string> models = {"--model", not_a_model, "--wavlm", not_a_model};
    // Puts the command word in front and the two model options at the end. The row for an option
    // without a value passes false, because "--model" must stay the last argument there; otherwise
    // the appended text would be taken as its value.
    auto convert = [&](std::vector<std::string> arguments, bool with_models = true) {
        arguments.insert(arguments.begin(), "convert");
        if (with_models) {
            arguments.insert(arguments.end(), models.begin(), models.end());
        }
        return arguments;
    };
    check({
        {"no arguments", {"convert"}, 2, "usage: timbre convert"},
        {"two positionals", convert({source, target}), 2, "expected SOURCE.wav TARGET.wav OUT.wav"},
        {"no --wavlm", {"convert", source, target, out, "--model", not_a_model}, 2, "--model and --wavlm are required"},
        {"unknown option", convert({source, target, out, "--fast"}), 2, "unknown option --fast"},
        {"option without value", convert({source, target, out, "--model"}, false), 2, "option --model needs a value"},
        {"absent source", convert({absent, target, out}), 1, "timbre: cannot read source audio '" + absent + "'"},
        {"absent target", convert({source, absent, out}), 1, "timbre: cannot read target audio '" + absent + "'"},
        {"source is a folder", convert({dir.root(), target, out}), 1, "it is a directory"},
        {"absent manifest", {"convert", source, target, out, "--model", absent, "--wavlm", not_a_model}, 1,
         "cannot read FreeVC manifest"},
        {"absent checkpoint", {"convert", source, target, out, "--model", not_a_model, "--wavlm", absent}, 1,
         "cannot read WavLM checkpoint"},
        {"no output folder", convert({source, target, dir.path("nowhere/out.wav")}), 1, "no folder"},
        {"manifest of garbage", convert({source, target, out}), 1, "timbre: Manifest " + not_a_model + " is not a weights archive"},
    });
    // Checked once after the whole table: none of the refused runs may have left the output file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A WavLM companion that fails to load makes the converter's load fail with
// its reason; with --allow-incomplete the converter still loads, but cannot
// convert, and its message carries the WavLM unit's reason.
TEST_F(ConvertFeatures, ConvertNamesTheWavLMFailure) {
    // The FreeVC side has to be loadable here, so that the failure can come from the WavLM file
    // alone.
    freevc::FreeVCModelImpl network;
    model_tools::fill_test_parameters(network, 0);
    const std::string manifest = dir.path("freevc.manifest");
    model_tools::write_freevc_test_manifest(manifest, network);
    const std::string out = dir.path("out.wav");
    // The two expected texts tell the stages apart: the first names the companion while loading,
    // the second starts with the source path because the run got as far as converting that
    // recording.
    check({{"WavLM checkpoint of garbage",
            {"convert", source, target, out, "--model", manifest, "--wavlm", not_a_model},
            1,
            "timbre: WavLM companion: Failed to load state dict: " + not_a_model + ": "},
           {"WavLM checkpoint of garbage, --allow-incomplete",
            {"convert", source, target, out, "--model", manifest, "--wavlm", not_a_model, "--allow-incomplete"},
            1,
            "timbre: " + source + ": WavLM not loaded (Failed to load state dict: " + not_a_model + ": "}});
    EXPECT_FALSE(std::filesystem::exists(out));
}

// --cuda on a machine without a usable device is refused before any load;
// with one, the run goes on to the (here unusable) model files.
TEST_F(ConvertFeatures, CudaWithoutADeviceIsRefusedBeforeLoading) {
    // Asked at run time, so the test holds on machines with and without a device. The model files
    // are garbage in both rows, which makes the message show how far the run came.
    const bool device = torch_cuda_available() != 0;
    const std::string refused = "--cuda: no usable CUDA device";
    const std::string out = dir.path("out.wav");
    check({
        {"convert --cuda", {"convert", source, target, out, "--model", not_a_model, "--wavlm", not_a_model, "--cuda"}, 1,
         device ? "is not a weights archive" : refused},
        {"features --cuda", {"features", source, out, "--wavlm", not_a_model, "--cuda"}, 1,
         device ? "Failed to load state dict" : refused},
    });
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The rows for input that is not audio or is too short also pass a garbage checkpoint, yet expect
// the complaint about the input. The input must therefore be checked before the checkpoint is
// loaded.
TEST_F(ConvertFeatures, FeaturesRefusesBadArgumentsAndUnusableInput) {
    const std::string out = dir.path("features.npy");
    const std::string absent = dir.path("absent.wav");
    check({
        {"no arguments", {"features"}, 2, "usage: timbre features"},
        {"no --wavlm", {"features", source, out}, 2, "--wavlm is required"},
        {"three positionals", {"features", source, out, out, "--wavlm", not_a_model}, 2, "expected IN.wav OUT.npy"},
        {"absent input", {"features", absent, out, "--wavlm", not_a_model}, 1, "cannot read input audio '" + absent + "'"},
        {"not audio", {"features", not_a_model, out, "--wavlm", not_a_model}, 1,
         "cannot read " + not_a_model + " as audio: Not an audio file of a format this build reads: " + not_a_model},
        {"too short", {"features", short_wav, out, "--wavlm", not_a_model}, 1,
         "too short: 300 samples at 16 kHz, at least 400 needed"},
        {"checkpoint of garbage", {"features", source, out, "--wavlm", not_a_model}, 1,
         "timbre: Failed to load state dict: " + not_a_model},
    });
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
} // namespace timbre::cli_test
