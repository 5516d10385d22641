// The shared library in a plain C host that takes its log lines through a
// callback: failures and successes reach the host with their levels, status
// and text, and nothing reaches stderr.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::TempDir;

// A file that cannot be opened reads as an empty string.
std::string file_text(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(LogHost, ReceivesEveryLineAndEachFailuresStatusWithNothingOnStderr) {
    TempDir dir;
    timbre::model_tools::TestModelPaths paths;
    timbre::model_tools::make_test_models(dir.root(), 5, paths);
    timbre::cli_test::write_test_wav(dir.path("source.wav"), 8000, 16000, 180.0);
    timbre::cli_test::write_test_wav(dir.path("target.wav"), 16000, 16000, 260.0);
    const std::string missing = dir.path("missing.wav");

    // The host gets the manifest, the checkpoint, the source, the target and the output path, and
    // last a path where no file was written, for the conversion that has to fail.
    std::vector<std::string> arguments = {TIMBRE_C_HOST_PATH, paths.freevc_manifest, paths.wavlm_checkpoint, dir.path("source.wav"),
                                          dir.path("target.wav"), dir.path("out.wav"), missing};
    std::string command;
    for (const std::string& argument : arguments) {
        command += timbre::cli_test::quoted(argument) + " ";
    }
    // The two streams go to separate files, so a line that the library writes to stderr cannot
    // hide among the lines the host prints.
    command += ">" + timbre::cli_test::quoted(dir.path("stdout.txt")) + " 2>" +
               timbre::cli_test::quoted(dir.path("stderr.txt"));
    // The host has to exit with 0 even though some of its library calls fail; those failures show
    // up in its printed lines, not in its exit status.
    ASSERT_EQ(timbre::test::run_command(command), 0) << file_text(dir.path("stdout.txt"));
    const std::string received = file_text(dir.path("stdout.txt"));
    EXPECT_EQ(file_text(dir.path("stderr.txt")), "");

    auto has = [&](const std::string& text) { return received.find(text) != std::string::npos; };
    const std::string invalid = std::to_string(TIMBRE_ERROR_INVALID_ARGUMENT);
    const std::string io = std::to_string(TIMBRE_ERROR_IO);
    // After the name of a call come its result, the status and the error text, with (null) where
    // there is no error. The load calls print 1 for success and 0 for a refusal, while the
    // conversions print 0 and -1.
    EXPECT_TRUE(has("call load_bad_options 0 " + invalid + " Load options: struct_size is 4")) << received;
    EXPECT_TRUE(has("call load 1 0 (null)")) << received;
    EXPECT_TRUE(has("call convert_missing_source -1 " + io + " ")) << received;
    EXPECT_TRUE(has(missing)) << received;
    EXPECT_TRUE(has("call convert 0 0 (null)")) << received;
    // The number after "log" is the level: the error line has 0, the load message 2 and the tensor
    // shapes 3.
    EXPECT_TRUE(has("log 0 [freevc] ERROR: ")) << received;
    EXPECT_TRUE(has("log 2 [freevc] Loaded ")) << received;
    EXPECT_TRUE(has("log 3 [freevc] ssl: shape=[")) << received;
}

} // namespace
