// timbre pack and timbre make-test-models: reports, exit codes, refusals.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

using test::fixture_path;
using test::run_command;
using test::TempDir;

// Without --allow-missing an incomplete pair of checkpoints is a failure, and the report has to
// account for every tensor so that the user can see why.
TEST(PackCommand, IncompleteCheckpointsAreReportedAndNotWritten) {
    TempDir dir;
    const std::string out = dir.path("freevc.manifest");
    std::string output;
    const int status = run_command(
        tool_command({"pack", fixture_path("freevc/generator.pth"), fixture_path("freevc/speaker_encoder.pt"), "-o", out}),
        &output);
    EXPECT_EQ(status, 1) << output;
    // The numbers add up: 10 kept, 460 missing and 1 mismatched make the 471 tensors of the
    // network, and the 10 are 7 from the generator and 3 from the speaker encoder. The 5 dropped
    // ones (1 + 2 + 1 + 1) are extras in the files and lie outside the 471. A tensor with the
    // right name but the wrong shape, 5 where 7 is expected, counts as mismatched and not as
    // missing.
    for (const char* line : {"kept 10 of 471 tensors (generator 7, speaker encoder 3)",
                             "dropped 5 not needed by the network: emb_g: 1, enc_q: 2, similarity_bias: 1, "
                             "similarity_weight: 1",
                             "missing 460", "  missing: enc_p.pre.weight", "mismatched 1",
                             "  mismatched: dec.conv_post.weight expected [1, 32, 7], found [1, 32, 5]",
                             "timbre: nothing written"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(PackCommand, AllowMissingWritesWhatWasFound) {
    TempDir dir;
    const std::string out = dir.path("freevc.manifest");
    std::string output;
    const int status = run_command(tool_command({"pack", fixture_path("freevc/generator_bare.pth"),
                                                 fixture_path("freevc/speaker_encoder_bare.pt"), "-o", out,
                                                 "--allow-missing"}),
                                   &output);
    // With --allow-missing the gaps no longer fail the command, so the warning checked below is
    // what tells the user that the manifest is incomplete.
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("wrote " + out + " (10 tensors)"), std::string::npos) << output;
    EXPECT_NE(output.find("warning: the manifest is incomplete"), std::string::npos) << output;
    // The file is read back, so the count comes from what was written and not from the tool's
    // report. The assertion ends the test if it cannot be opened, before the pointer is used, and
    // an opened manifest has to be closed by the caller.
    ManifestData* manifest = manifest_open(out.c_str());
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 10);
    manifest_close(manifest);
}

TEST(PackCommand, RefusesBadArgumentsAndFiles) {
    TempDir dir;
    const std::string out = dir.path("freevc.manifest");
    // Both files can be read, so each case below has one thing wrong. They are incomplete, though,
    // and would end with status 1 even when read properly, so for the cases with status 1 it is
    // the expected text that proves the refusal.
    const std::string generator = fixture_path("freevc/generator.pth");
    const std::string speaker = fixture_path("freevc/speaker_encoder.pt");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string expected_text;
    };
    // Mistakes in the command line give 2, and files that are absent or unusable give 1. For the
    // text file passed as a checkpoint, just the start of the message is compared, which says that
    // the generator is the one at fault.
    const std::vector<Case> cases = {
        {"no -o", {"pack", generator, speaker}, 2, "-o OUT.manifest is required"},
        {"one checkpoint", {"pack", generator, "-o", out}, 2, "expected GENERATOR.pth SPEAKER_ENCODER.pt"},
        {"absent generator", {"pack", dir.path("g.pth"), speaker, "-o", out}, 1, "cannot read generator checkpoint"},
        {"absent speaker encoder", {"pack", generator, dir.path("s.pt"), "-o", out}, 1,
         "cannot read speaker-encoder checkpoint"},
        {"no state dict", {"pack", fixture_path("freevc/no_state_dict.pth"), speaker, "-o", out}, 1,
         "no state dict"},
        {"not a checkpoint", {"pack", fixture_path("freevc/../../CMakeLists.txt"), speaker, "-o", out}, 1,
         "timbre: generator: "},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(run_command(tool_command(c.arguments), &output), c.status) << c.label << "\n" << output;
        EXPECT_NE(output.find(c.expected_text), std::string::npos) << c.label << "\n" << output;
    }
    // The cases that name an output share this path, so one check at the end covers them.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(MakeTestModelsCommand, RefusesBadArguments) {
    TempDir dir;
    // A regular file used as a parent folder: nothing can be created beneath it, whatever rights
    // the user running the test has.
    const std::string file = dir.path("a-file");
    test::write_text(file, "x");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string expected_text;
    };
    // "-1" after --seed must be taken as the option's value and not as another option, which the
    // message shows by quoting it. With --seed last on the line there is no value to take, and
    // that has its own message. The last case is a valid command line that fails when the folder
    // is to be made, hence status 1.
    const std::vector<Case> cases = {
        {"no folder", {"make-test-models"}, 2, "expected one DIR"},
        {"two folders", {"make-test-models", dir.path("a"), dir.path("b")}, 2, "expected one DIR"},
        {"negative seed", {"make-test-models", dir.path("a"), "--seed", "-1"}, 2, "non-negative integer, not '-1'"},
        {"word seed", {"make-test-models", dir.path("a"), "--seed", "abc"}, 2, "non-negative integer, not 'abc'"},
        {"seed without value", {"make-test-models", dir.path("a"), "--seed"}, 2, "option --seed needs a value"},
        {"folder is a file", {"make-test-models", file + "/models"}, 1, "timbre: cannot make the test models in"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(run_command(tool_command(c.arguments), &output), c.status) << c.label << "\n" << output;
        EXPECT_NE(output.find(c.expected_text), std::string::npos) << c.label << "\n" << output;
    }
    // The refused runs above name this folder, so it would exist if the tool made it before
    // checking the other arguments.
    EXPECT_FALSE(std::filesystem::exists(dir.path("a")));
}

} // namespace
} // namespace timbre::cli_test
