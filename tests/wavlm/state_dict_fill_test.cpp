// The checkpoint loader fills any module named like the network, so its walk
// can be tested without building the full-size network.
#include <memory>
#include <string>

#include <torch/torch.h>

#include "base/status.h"
#include "support/test_support.h"
#include "speech_encoder/state_dict_loader.h"

namespace {

using timbre::test::StderrCapture;

// The network's input projection alone.
struct Partial : torch::nn::Module {
    Partial() {
        // A bare module is enough here: registering it under this name makes the two parameters
        // list as post_extract_proj.weight and post_extract_proj.bias, the names the log lines
        // below use.
        auto projection = register_module("post_extract_proj", std::make_shared<torch::nn::Module>());
        projection->register_parameter("weight", torch::zeros({1024, 512}));
        projection->register_parameter("bias", torch::zeros({1024}));
    }
};

TEST(StateDictFill, FillsASmallModuleFromTheCheckpoint) {
    Partial module;
    StderrCapture capture;
    timbre::wavlm::fill_from_checkpoint(module, timbre::test::fixture_path("wavlm/post_extract_bias.pt"));
    const std::string log = capture.text();
    // The fixture supplies the bias but no weight, so one of the two parameters is copied and the
    // other is reported as skipped.
    EXPECT_NE(log.find("[wavlm] SKIP: post_extract_proj.weight -> post_extract_proj.weight\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[wavlm] Loaded 1 params, skipped 1\n"), std::string::npos) << log;
    // Values repeat -1, -0.875, up to 0.875 with period 16. They are multiples of 1/8, exact in
    // float, so the comparison needs no tolerance.
    const torch::Tensor expected = (torch::arange(1024) % 16 - 8).to(torch::kFloat32) / 8;
    EXPECT_TRUE(torch::equal(module.named_parameters()["post_extract_proj.bias"], expected));
    // The skipped weight keeps the zeros it was built with.
    EXPECT_EQ(module.named_parameters()["post_extract_proj.weight"].abs().sum().item<float>(), 0.0f);
}

TEST(StateDictFill, NothingCopiedIsAFailure) {
    torch::nn::Module unrelated;
    unrelated.register_parameter("other", torch::zeros({2}));
    const std::string path = timbre::test::fixture_path("wavlm/post_extract_bias.pt");
    StderrCapture capture;
    try {
        timbre::wavlm::fill_from_checkpoint(unrelated, path);
        // Reached when the call returns normally; without it the test would pass with neither
        // expectation in the handler run.
        ADD_FAILURE() << "no exception";
    } catch (const timbre::Error& error) {
        EXPECT_EQ(error.status(), TIMBRE_ERROR_MODEL);
        EXPECT_EQ(std::string(error.what()), "Failed to load state dict: " + path +
                                                 ": none of the network's 1 parameters is in its \"model\" entry");
    }
}

} // namespace
