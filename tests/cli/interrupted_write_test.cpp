// The tool killed with SIGKILL while it writes its output: the destination
// never holds a part of a file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "cli/command_line.h"
#include "cli/interrupted_write.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

using test::fixture_path;
using test::TempDir;

TEST(InterruptedWrite, RunKilledWhileWritingItsWavLeavesTheDestinationAlone) {
    TempDir inputs;
    // A small TorchScript model made on the spot. It has to be a working one, because the run must
    // get through the model to reach the write where it is killed.
    torch::jit::Module module("Halve");
    module.define("def forward(self, x):\n    return x * 0.5\n");
    const std::string model = inputs.path("halve.pt");
    module.save(model);
    write_test_wav(inputs.path("in.wav"), 16000, 16000, 220.0);
    // The output has a folder of its own, since the tool is held at its first flush of a file in
    // that folder.
    TempDir out;
    const std::string destination = out.path("halved.wav");
    expect_killed_write_leaves_destination_alone({"run", model, inputs.path("in.wav"), destination}, destination);
}

TEST(InterruptedWrite, PackKilledWhileWritingItsManifestLeavesTheDestinationAlone) {
    TempDir out;
    const std::string destination = out.path("freevc.manifest");
    // The fixtures lack most of the network's tensors. Without --allow-missing pack would write
    // nothing, and the tool would end by itself before it could be held.
    expect_killed_write_leaves_destination_alone({"pack", fixture_path("freevc/generator_bare.pth"),
                                                  fixture_path("freevc/speaker_encoder_bare.pt"), "-o", destination,
                                                  "--allow-missing"},
                                                 destination);
}

} // namespace
} // namespace timbre::cli_test
