// --precision of convert and features: its values, and the refusal of
// bfloat16 on a CPU without its instructions (simulated by the library's test
// switch in the tool's environment).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bfloat16_support.h"
#include "cli/command_line.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// One run of the tool. A case passes when the exit status matches and expected_text turns up
// somewhere in the output, so the text can be a fragment of a longer message.
struct Invocation {
    const char* label;
    std::vector<std::string> arguments;
    bool hide_bfloat16;
    int status;
    std::string expected_text; // in the combined output
};

TEST(PrecisionOption, ValuesAndTheRefusalOfAMissingInstructionSet) {
    TempDir dir;
    const std::string source = dir.path("source.wav");
    const std::string not_a_model = dir.path("not-a-model.bin");
    const std::string out_wav = dir.path("out.wav");
    const std::string out_npy = dir.path("out.npy");
    write_test_wav(source, 16000, 16000, 220.0);
    // Plain text under a model's name: the file can be opened but not loaded, so a run that gets
    // past the precision check still ends with status 1.
    test::write_text(not_a_model, "these bytes are no weights\n");
    auto convert = [&](const std::string& precision) {
        return std::vector<std::string>{"convert", source, source, out_wav, "--model", not_a_model,
                                        "--wavlm", not_a_model, "--precision", precision};
    };
    auto features = [&](const std::string& precision) {
        return std::vector<std::string>{"features", source, out_npy, "--wavlm", not_a_model, "--precision", precision};
    };
    // Past the precision check the loaders read the (unusable) model files.
    const bool runs = cpu_runs_bfloat16();
    const std::string refusal = "bfloat16 precision needs";
    // Status 2 marks a value that the option refuses, status 1 a failure after the value was
    // accepted. The two bfloat16 cases without the switch depend on the machine: with the
    // instructions they reach the loader's error, without them the refusal. The last three cases
    // set the switch and expect the same text on either kind of CPU; float32 must still reach the
    // loader there.
    const std::vector<Invocation> cases = {
        {"convert float16", convert("float16"), false, 2, "--precision takes float32 or bfloat16, not 'float16'"},
        {"features empty", features(""), false, 2, "--precision takes float32 or bfloat16, not ''"},
        {"convert float32", convert("float32"), false, 1, "is not a weights archive"},
        {"convert bfloat16", convert("bfloat16"), false, 1, runs ? "is not a weights archive" : refusal},
        {"features bfloat16", features("bfloat16"), false, 1, runs ? "Failed to load state dict" : refusal},
        {"convert bfloat16, no instructions", convert("bfloat16"), true, 1, refusal},
        {"features bfloat16, no instructions", features("bfloat16"), true, 1, refusal},
        {"features float32, no instructions", features("float32"), true, 1, "Failed to load state dict"},
    };
    for (const auto& invocation : cases) {
        // A NAME=1 prefix sets the variable for this one shell command, so no case passes the
        // switch on to the next.
        const std::string environment =
            invocation.hide_bfloat16 ? std::string(kHideBfloat16Variable) + "=1 " : std::string();
        std::string output;
        const int status = run_command(environment + tool_command(invocation.arguments), &output);
        EXPECT_EQ(status, invocation.status) << invocation.label << "\n" << output;
        EXPECT_NE(output.find(invocation.expected_text), std::string::npos) << invocation.label << "\n" << output;
    }
    // The cases share the two output paths and none is meant to succeed, so one check after the
    // loop covers them all.
    EXPECT_FALSE(std::filesystem::exists(out_wav));
    EXPECT_FALSE(std::filesystem::exists(out_npy));
}

} // namespace
} // namespace timbre::cli_test
