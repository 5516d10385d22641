// The served speech model fetched by name from the real hub (or the cache
// that answers for it), into the build folder's hub cache: one transfer per
// build folder, none on later runs.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/hub_fixture.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

namespace fs = std::filesystem;
using test::run_command;

constexpr const char* kServedModel = "facebook/wav2vec2-base-960h";

// The tool with the environment as given (HF_ENDPOINT, HF_TOKEN and the
// HF_HUB_* variables of the machine), its cache the build folder's; its
// standard output alone into `out` (the progress lines stay apart).
std::string download_command(const std::string& out) {
    return "(env HF_HUB_CACHE=" + quoted(TIMBRE_HUB_TEST_CACHE) + " " + tool_command({"download", kServedModel}) +
           " > " + quoted(out) + ")";
}

TEST(HubDownload, ServedModelByNameOnceAndFromTheCacheThen) {
    test::TempDir scratch;
    std::string err;
    ASSERT_EQ(run_command(download_command(scratch.path("first")), &err), 0) << err;
    const std::string first = file_text(scratch.path("first"));
    const std::string folder = first.substr(0, first.find('\n'));
    const std::string weights = folder + "/model.safetensors";
    ASSERT_TRUE(fs::is_regular_file(folder + "/config.json")) << folder;
    ASSERT_TRUE(fs::is_regular_file(weights)) << folder;
    // The blob is named by the hub's SHA-256 of its bytes.
    std::string hash;
    ASSERT_EQ(run_command("sha256sum " + quoted(weights), &hash), 0);
    EXPECT_EQ(fs::read_symlink(weights).filename().string(), hash.substr(0, hash.find(' ')));
    const auto written = fs::last_write_time(fs::canonical(weights));

    ASSERT_EQ(run_command(download_command(scratch.path("second")), &err), 0) << err;
    EXPECT_EQ(file_text(scratch.path("second")), first);
    EXPECT_EQ(fs::last_write_time(fs::canonical(weights)), written) << "the second run fetched the weights again";
}

} // namespace
} // namespace timbre::cli_test
