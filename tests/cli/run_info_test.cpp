/*
 * Runs the built command line tool through a shell and checks its exit status, its messages and
 * the files it writes. Small TorchScript models are compiled from source text and saved into a
 * temporary directory, WAV inputs are written next to them, and the paths go to the tool quoted.
 * Results are read back with the library's own WAV reader or as raw bytes. Usage errors are
 * expected to give status 2, failures while loading or running status 1.
 */
#include <string>
#include <vector>

#include <torch/script.h>

#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::run_command;
using timbre::test::TempDir;

// Single quotes around a path for the shell.
std::string quoted(const std::string& text) {
    // Nothing is special to the shell inside single quotes except the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string tool() { return quoted(TIMBRE_CLI_PATH); }

// The expression is pasted into the TorchScript source as forward's return value, so it picks the
// behaviour: x gives the input back, x[:, 0:3] cuts it to three samples, [x] returns a list that
// the tool must refuse.
std::string save_forward(const TempDir& dir, const std::string& name, const std::string& expression) {
    torch::jit::Module module("Fixture");
    module.define("def forward(self, x):\n    return " + expression + "\n");
    const std::string path = dir.path(name);
    module.save(path);
    return path;
}

std::string save_linear(const TempDir& dir) {
    torch::jit::Module module("Net");
    // 2 x 3 weights and 2 biases make the 8 parameters that the info test expects, and the order
    // of registration is the order in which it expects them listed.
    module.register_parameter("weight", torch::ones({2, 3}), false);
    module.register_parameter("bias", torch::zeros({2}), false);
    module.define("def forward(self, x):\n    return torch.linear(x, self.weight, self.bias)\n");
    const std::string path = dir.path("linear.pt");
    module.save(path);
    return path;
}

// The size passed on counts the values of all channels together. A failed ASSERT_EQ leaves only
// this helper, not the calling test.
void write_wav(const std::string& path, std::vector<float> samples, int32_t rate, int32_t channels) {
    const AudioData audio =
        audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), rate, channels);
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
}

TEST(Cli, HelpListsTheCommands) {
    std::string output;
    EXPECT_EQ(run_command(tool() + " --help", &output), 0);
    EXPECT_NE(output.find("timbre info MODEL"), std::string::npos) << output;
    EXPECT_NE(output.find("timbre run MODEL IN.wav OUT.wav"), std::string::npos) << output;
}

TEST(Cli, VersionIsTheLibraryVersion) {
    std::string output;
    EXPECT_EQ(run_command(tool() + " --version", &output), 0);
    EXPECT_EQ(output, std::string("timbre ") + timbre_version() + "\n");
}

TEST(Cli, InfoPrintsTheModelDescription) {
    TempDir dir;
    const std::string model = save_linear(dir);
    const std::string json = dir.path("info.json");
    std::string log;
    // Standard output goes to a file of its own, so that messages on standard error cannot mix
    // with the JSON compared below.
    EXPECT_EQ(run_command("(" + tool() + " info " + quoted(model) + " >" + quoted(json) + ")", &log), 0) << log;
    const std::vector<uint8_t> bytes = timbre::test::read_bytes(json);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "{\n"
              "  \"path\": \"" + model + "\",\n"
              "  \"device\": \"cpu\",\n"
              "  \"parameters\": [\n"
              "    {\"name\": \"weight\", \"shape\": \"[2, 3]\", \"numel\": 6}, \n"
              "    {\"name\": \"bias\", \"shape\": \"[2]\", \"numel\": 2}\n"
              "  ],\n"
              "  \"total_parameters\": 8\n"
              "}\n");
}

TEST(Cli, InfoOnAMissingModelFails) {
    TempDir dir;
    const std::string missing = dir.path("missing.pt");
    std::string output;
    EXPECT_EQ(run_command(tool() + " info " + quoted(missing), &output), 1);
    EXPECT_NE(output.find("timbre: cannot load model: " + missing + ": cannot open: No such file or directory\n"), std::string::npos)
        << output;
}

TEST(Cli, RunWritesTheModelOutputAsWav) {
    TempDir dir;
    const std::string model = save_forward(dir, "identity.pt", "x");
    const std::string in = dir.path("in.wav");
    const std::string out = dir.path("out.wav");
    const std::vector<float> samples = {0.0f, 0.25f, -0.5f, 0.75f, -1.0f, 0.125f};
    write_wav(in, samples, 22050, 2);
    std::string log;
    ASSERT_EQ(run_command(tool() + " run " + quoted(model) + " " + quoted(in) + " " + quoted(out), &log),
              0)
        << log;

    // The input is read back instead of using the samples vector, so the rounding from writing
    // in.wav is in both sides and only the tool's own pass can add a difference.
    AudioData expected{};
    AudioData written{};
    ASSERT_EQ(audio_read_wav(in.c_str(), &expected), 0);
    ASSERT_EQ(audio_read_wav(out.c_str(), &written), 0);
    EXPECT_EQ(written.sample_rate, 22050);
    EXPECT_EQ(written.channels, 2);
    ASSERT_EQ(written.num_samples, expected.num_samples);
    for (int32_t i = 0; i < written.num_samples; ++i) {
        // The writer's 16-bit rounding may move a sample by one step.
        EXPECT_NEAR(written.samples[i], expected.samples[i], 1.5f / 32768.0f) << i;
    }
    audio_free(&expected);
    audio_free(&written);
}

TEST(Cli, RunFallsBackToMonoWhenChannelsDoNotDivideTheOutput) {
    TempDir dir;
    // The input holds four values, two per channel. The model keeps three, and 3 does not divide
    // by 2, so the output is expected as mono with the input's rate.
    const std::string model = save_forward(dir, "head.pt", "x[:, 0:3]");
    const std::string in = dir.path("in.wav");
    const std::string out = dir.path("out.wav");
    write_wav(in, {0.1f, 0.2f, 0.3f, 0.4f}, 16000, 2);
    std::string log;
    ASSERT_EQ(run_command(tool() + " run " + quoted(model) + " " + quoted(in) + " " + quoted(out), &log),
              0)
        << log;
    AudioData written{};
    ASSERT_EQ(audio_read_wav(out.c_str(), &written), 0);
    EXPECT_EQ(written.channels, 1);
    EXPECT_EQ(written.num_samples, 3);
    EXPECT_EQ(written.sample_rate, 16000);
    audio_free(&written);
}

TEST(Cli, RunFailuresAreOneLineAndNonZero) {
    TempDir dir;
    // This model loads and runs, but its result is a list, so the case with good paths fails only
    // once the output is looked at.
    const std::string model = save_forward(dir, "list.pt", "[x]");
    const std::string in = dir.path("in.wav");
    const std::string out = dir.path("out.wav");
    write_wav(in, {0.1f, 0.2f}, 16000, 1);
    struct Case {
        std::string args;
        int status;
        std::string expected_line;
    };
    const std::vector<Case> cases = {
        {"run", 2,
         "timbre: run takes MODEL, IN.wav and OUT.wav\nusage: timbre run MODEL IN.wav OUT.wav [--threads N]\n"},
        {"run " + quoted(model) + " " + quoted(in), 2, "usage: timbre run MODEL IN.wav OUT.wav [--threads N]\n"},
        {"run " + quoted(model) + " " + quoted(in) + " " + quoted(out) + " --fast", 2,
         "timbre: unknown option --fast\n"},
        {"run " + quoted(model) + " " + quoted(dir.path("none.wav")) + " " + quoted(out), 1,
         "timbre: cannot read WAV file '" + dir.path("none.wav") + "': Cannot open " + dir.path("none.wav") +
             ": No such file or directory\n"},
        {"run " + quoted(dir.path("none.pt")) + " " + quoted(in) + " " + quoted(out), 1,
         "timbre: cannot load model: " + dir.path("none.pt") + ": cannot open: No such file or directory\n"},
        {"run " + quoted(model) + " " + quoted(in) + " " + quoted(out), 1,
         "timbre: cannot run model on '" + in + "': Model output is List[Tensor], not a tensor or a tuple\n"},
        {"info", 2, "usage: timbre info MODEL\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string output;
        EXPECT_EQ(run_command(tool() + " " + c.args, &output), c.status);
        EXPECT_NE(output.find(c.expected_line), std::string::npos) << output;
    }
    // The cases that name an output all use this same path, so one failed open at the end shows
    // that none of them left a file there.
    std::FILE* written = std::fopen(out.c_str(), "rb");
    EXPECT_EQ(written, nullptr) << "no output file after failures";
    if (written != nullptr) {
        std::fclose(written);
    }
}

} // namespace
