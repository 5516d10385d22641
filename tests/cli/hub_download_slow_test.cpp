// The served speech model fetched by name from the real hub (or the cache
// that answers for it), into the build folder's hub cache: one transfer per
// build folder, none on later runs; and its features at every layer against
// the transformers library's hidden states, on speech.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <torch/torch.h>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/hub_fixture.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {
namespace {

namespace fs = std::filesystem;
using test::run_command;

constexpr const char* kServedModel = "facebook/wav2vec2-base-960h";

// The tool with the environment as given (HF_ENDPOINT, HF_TOKEN and the
// HF_HUB_* variables of the machine), its cache the build folder's; its
// standard output alone into `out` (the progress lines stay apart).
std::string cached_tool_command(const std::vector<std::string>& arguments) {
    return "env HF_HUB_CACHE=" + quoted(TIMBRE_HUB_TEST_CACHE) + " " + tool_command(arguments);
}

std::string download_command(const std::string& out) {
    return "(" + cached_tool_command({"download", kServedModel}) + " > " + quoted(out) + ")";
}

// An .npy file of float32 as a tensor.
torch::Tensor read_array(const std::string& path) {
    TimbreArray array{};
    if (timbre_read_npy(path.c_str(), &array) != 0) {
        ADD_FAILURE() << timbre_last_error();
        return {};
    }
    const torch::Tensor tensor =
        torch::from_blob(array.values, std::vector<int64_t>(array.shape, array.shape + array.ndim)).clone();
    timbre_free_array(&array);
    return tensor;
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

// Speech by espeak-ng at 16 kHz; the tool's features at every layer of the
// model named by its hub name, and the transformers library's states of the
// same folder for the same samples (cli/served_model_reference.py). A trained
// network's last states are further apart in float32 than 1e-5, whoever
// computes them, so the bound is against the exact (float64) states: 1e-5
// plus what float32 costs the library itself at that layer.
TEST(HubDownload, ServedModelFeaturesAreTheLibrarysHiddenStatesAtEveryLayer) {
    test::TempDir scratch;
    std::string output;
    const std::string python = TIMBRE_REFERENCE_PYTHON;
    if (run_command(quoted(python) + " -c 'import transformers'", &output) != 0) {
        GTEST_SKIP() << python << " cannot import transformers (make's set-up installs it): " << output;
    }
    const std::string speech = scratch.path("speech.wav");
    ASSERT_EQ(run_command("espeak-ng -v en-us -s 150 -w " + quoted(scratch.path("espeak.wav")) +
                              " 'The quick brown fox jumps over the lazy dog, and then it runs away.' && sox " +
                              quoted(scratch.path("espeak.wav")) + " -r 16000 -b 16 " + quoted(speech),
                          &output),
              0)
        << "espeak-ng and sox make the test speech (make test installs them): " << output;
    ASSERT_EQ(run_command(download_command(scratch.path("folder")), &output), 0) << output;
    const std::string listing = file_text(scratch.path("folder"));
    const std::string folder = listing.substr(0, listing.find('\n'));
    ASSERT_EQ(run_command(cached_tool_command({"features", speech, scratch.path("ours.npy"), "--wavlm", kServedModel,
                                               "--layer", "all"}),
                          &output),
              0)
        << output;
    ASSERT_EQ(run_command("env HF_HUB_OFFLINE=1 " + quoted(python) + " " +
                              quoted(std::string(TIMBRE_TESTS_DIR) + "/cli/served_model_reference.py") + " " +
                              quoted(folder) + " " + quoted(speech) + " " + quoted(scratch.root()),
                          &output),
              0)
        << output;
    const torch::Tensor ours = read_array(scratch.path("ours.npy"));
    const torch::Tensor exact = read_array(scratch.path("float64.npy"));
    const torch::Tensor theirs = read_array(scratch.path("float32.npy"));
    ASSERT_EQ(ours.sizes(), exact.sizes());
    ASSERT_EQ(theirs.sizes(), exact.sizes());
    ASSERT_GT(ours.size(0), 1);
    for (int64_t layer = 0; layer < ours.size(0); ++layer) {
        const double float32_cost = test::relative_l2(theirs[layer], exact[layer]);
        const double error = test::relative_l2(ours[layer], exact[layer]);
        std::printf("layer %2lld: %.2e from the exact states (the library's float32: %.2e)\n",
                    static_cast<long long>(layer), error, float32_cost);
        EXPECT_LT(error, 1e-5 + float32_cost) << "layer " << layer;
    }
}

} // namespace
} // namespace timbre::cli_test
