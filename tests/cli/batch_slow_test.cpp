// The tool's batches on full-size test models: one model load for many
// inputs, outputs equal to the single-file command's, a batch killed halfway
// that resumes, a bad input that does not stop it; speaker embeddings as
// files; WavLM layers; standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "cli/command_line.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// Some expectations spell this number out, as "done 20" and, with one bad input added, "/21] ".
// They have to change with it.
constexpr int kSources = 20;

// Counts matches that do not overlap, since the search goes on behind the last one. `needle` must
// not be empty, or the search would never advance.
int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The names in `folder` that end with `extension` and are no temporaries of the writer.
std::vector<std::string> finished_outputs(const std::string& folder, const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // A name with ".partial-" in it is an output still being written. Leaving it out lets a
        // count taken while the tool runs stand for finished files only. The order of the names is
        // whatever the directory gives.
        if (name.find(".partial-") == std::string::npos && entry.path().extension() == extension) {
            names.push_back(name);
        }
    }
    return names;
}

// The values of an .npy file written by the tool, and its shape text.
torch::Tensor npy_values(const std::string& path, std::string* shape = nullptr) {
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    if (bytes.size() < 10) {
        return torch::zeros({0});
    }
    // The layout is that of version 1: ten bytes of prefix, the last two of them the header
    // length, low byte first. A length of 118 puts the data at byte 128.
    const size_t start = 10 + (bytes[8] | (bytes[9] << 8));
    if (shape != nullptr) {
        const std::string header(bytes.begin() + 10, bytes.begin() + static_cast<std::ptrdiff_t>(start));
        // The text searched for is 10 characters long, so the shape starts 10 behind its match and
        // runs to the closing bracket: (256,) gives "256,".
        const size_t from = header.find("'shape': (");
        *shape = header.substr(from + 10, header.find(')', from) - from - 10);
    }
    // The sizes are unsigned; without std::min a header length beyond the end of the file would
    // wrap around to a huge count instead of giving 0.
    const int64_t count = static_cast<int64_t>((bytes.size() - std::min(start, bytes.size())) / sizeof(float));
    // The tensor is flat whatever the shape says; callers reshape it where they need the
    // dimensions.
    torch::Tensor values = torch::empty({count});
    std::memcpy(values.data_ptr<float>(), bytes.data() + start, static_cast<size_t>(count) * sizeof(float));
    return values;
}

// Holds what the tests share: the models are made once for the suite, as they are full-size, while
// the recordings are written anew for each test. The tests run the tool as a separate process and
// compare the files it leaves behind.
class Batch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new TempDir();
        std::string output;
        // The result is only stored here. SetUp asserts it, so each test reports a failed model
        // build with the tool's own output.
        make_status = run_command(tool_command({"make-test-models", models->root(), "--seed", "5"}), &output);
        make_output = output;
    }
    static void TearDownTestSuite() {
        delete models;
        models = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // models.
        ASSERT_EQ(make_status, 0) << make_output;
        target = inputs.path("target.wav");
        write_test_wav(target, 16000, 16000, 260.0);
        // Source 0 has 4800 samples and a pitch of 140, source 19 has 7840 samples and 425. As no
        // two are alike, outputs that got swapped or reused in a batch would not match their
        // references.
        for (int i = 0; i < kSources; ++i) {
            sources.push_back(inputs.path("source-" + std::to_string(i) + ".wav"));
            // 0.3 to 0.5 s each: short conversions, each of its own length and pitch.
            write_test_wav(sources.back(), 4800 + 160 * i, 16000, 140.0 + 15.0 * i);
        }
    }

    // These two names are those make-test-models gives its files, so they have to follow that
    // command.
    static std::string wavlm() { return models->path("wavlm-test.pt"); }
    static std::string freevc() { return models->path("freevc-test.manifest"); }
    std::vector<std::string> model_options() const { return {"--model", freevc(), "--wavlm", wavlm()}; }

    std::vector<std::string> convert_batch(const std::string& out_dir, const std::vector<std::string>& extra) const {
        // With --out-dir every positional argument is a source, which is why the target is passed
        // as an option here and not as the second argument.
        std::vector<std::string> arguments = {"convert", "--out-dir", out_dir, "--target", target};
        arguments.insert(arguments.end(), sources.begin(), sources.end());
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const std::vector<std::string> options = model_options();
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    }

    // The static members belong to the suite. The others are fresh in each test, because
    // GoogleTest constructs a new fixture object every time.
    static TempDir* models;
    static int make_status;
    static std::string make_output;
    TempDir inputs;
    std::string target;
    std::vector<std::string> sources;
};

TempDir* Batch::models = nullptr;
// Starts as a failure, so SetUp cannot pass unless the command that makes the models has really
// run and returned 0.
int Batch::make_status = -1;
std::string Batch::make_output;

// Starts the tool with `arguments` (its output into `log`), waits until
// `folder` holds `enough` finished outputs and kills it with SIGKILL. True
// when it was killed then, not ended by itself.
bool kill_when_written(const std::vector<std::string>& arguments, const std::string& log, const std::string& folder,
                       size_t enough) {
    std::vector<std::string> texts = {TIMBRE_CLI_PATH};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of `texts`, which must therefore neither change nor move
    // until the process is started.
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of the two actions matters: standard output is opened on the log first, and
    // standard error then becomes a copy of it. The other way round, standard error would stay
    // with the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    // The tool is started directly and not through a shell, so `child` is the tool's own process
    // and the signal hits it, not a shell in front of it. The call returns an error number on
    // failure.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    while (finished_outputs(folder, ".wav").size() < enough) {
        // Looks without blocking whether the tool has ended by itself. Without this check the loop
        // would wait forever for outputs that no longer come, for example after a failed model
        // load.
        if (::waitpid(child, &status, WNOHANG) == child) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    // Collects the process, so that it is gone for good before the caller looks at the folder. The
    // status also settles the race at the end: a tool that exited just before the signal reports a
    // normal exit, and the result is false.
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(Batch, ConvertLoadsOnceEqualsTheSingleFileCommandResumesAfterAKillAndGoesOnPastABadInput) {
    // Each source on its own, one process and one load each: the references.
    TempDir single;
    for (int i = 0; i < kSources; ++i) {
        std::vector<std::string> arguments = {"convert", sources[static_cast<size_t>(i)], target,
                                              single.path("source-" + std::to_string(i) + ".wav")};
        const std::vector<std::string> options = model_options();
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string output;
        ASSERT_EQ(run_command(tool_command(arguments) + " --quiet", &output), 0) << output;
    }
    // Compares only the files that are present, so an empty folder would pass. The callers check
    // the number of outputs separately.
    auto expect_equal_to_single = [&](const std::string& folder) {
        for (const std::string& name : finished_outputs(folder, ".wav")) {
            EXPECT_EQ(test::read_bytes(folder + "/" + name), test::read_bytes(single.path(name))) << name;
        }
    };

    // The batch, with a file that is no recording among the sources (and one given by --list).
    const std::string bad = inputs.path("not-audio.wav");
    test::write_text(bad, "no samples in here\n");
    const std::string list = inputs.path("list.txt");
    test::write_text(list, bad + "\n");
    TempDir whole;
    std::string output;
    // One bad input among 21 makes the exit status 1, although the other twenty are converted.
    EXPECT_EQ(run_command(tool_command(convert_batch(whole.root(), {"--list", list})), &output), 1) << output;
    // "Ready" stands for one model load, so a single occurrence shows that all inputs shared it.
    EXPECT_EQ(count_of(output, "Ready"), 1) << output;
    EXPECT_NE(output.find("done 20, skipped 0, failed 1"), std::string::npos) << output;
    EXPECT_NE(output.find("timbre: cannot read " + bad + " as audio: "), std::string::npos) << output;
    // Not a terminal: one progress line per input.
    EXPECT_EQ(count_of(output, "/21] "), 21) << output;
    EXPECT_EQ(finished_outputs(whole.root(), ".wav").size(), static_cast<size_t>(kSources));
    // The failed input must leave no file under its output name, or a later run would take it for
    // done and skip it.
    EXPECT_FALSE(std::filesystem::exists(whole.path("not-audio.wav")));
    expect_equal_to_single(whole.root());

    // Killed halfway: what is there is whole; the rerun skips it and does the rest.
    TempDir halfway;
    TempDir scratch;
    // Waits for 10 of the 20 outputs. This run has neither the bad file nor --quiet, and the
    // tool's lines go to a log in a folder of its own, so the output folder holds nothing but
    // outputs.
    ASSERT_TRUE(kill_when_written(convert_batch(halfway.root(), {}), scratch.path("log"), halfway.root(), kSources / 2));
    const size_t kept = finished_outputs(halfway.root(), ".wav").size();
    ASSERT_GE(kept, static_cast<size_t>(kSources / 2));
    // At least one output has to be missing, or the rerun would have nothing left to do and would
    // prove nothing.
    ASSERT_LT(kept, static_cast<size_t>(kSources));
    // Equal bytes show that no half-written file stands under a final name when the process dies
    // without a chance to clean up.
    expect_equal_to_single(halfway.root());
    ASSERT_EQ(run_command(tool_command(convert_batch(halfway.root(), {"--quiet"})), &output), 0) << output;
    // --quiet: errors only, so neither progress nor the summary.
    EXPECT_EQ(output, "") << "--quiet prints errors only\n" << output;
    EXPECT_EQ(finished_outputs(halfway.root(), ".wav").size(), static_cast<size_t>(kSources));
    expect_equal_to_single(halfway.root());

    // --overwrite does them all again, to the same bytes.
    ASSERT_EQ(run_command(tool_command(convert_batch(halfway.root(), {"--overwrite"})), &output), 0) << output;
    // Every output exists by now, so a run without the option would skip all twenty.
    EXPECT_NE(output.find("done 20, skipped 0, failed 0"), std::string::npos) << output;
    expect_equal_to_single(halfway.root());
}

TEST_F(Batch, EmbeddingFilesConvertAsTheirRecordingsDoAndStandardStreamsCarryWavAndNpy) {
    TempDir out;
    const std::string& source = sources[3];
    std::string output;
    // Takes the arguments by value, because it puts the command name in front and the model
    // options behind them.
    auto convert = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "convert");
        const std::vector<std::string> options = model_options();
        arguments.insert(arguments.end(), options.begin(), options.end());
        return tool_command(arguments);
    };
    // The plain conversion with a recording as target: the reference for every other way of giving
    // the same voice or source below.
    ASSERT_EQ(run_command(convert({source, target, out.path("direct.wav")}), &output), 0) << output;

    // One recording: the embedding is its own, and converts to the same bytes.
    ASSERT_EQ(run_command(tool_command({"embed", target, "-o", out.path("voice.npy"), "--model", freevc()}), &output), 0)
        << output;
    std::string shape;
    const torch::Tensor voice = npy_values(out.path("voice.npy"), &shape);
    EXPECT_EQ(shape, "256,");
    EXPECT_NEAR(voice.norm().item<double>(), 1.0, 1e-5); // the encoder's unit-length embedding
    // The option stands in for the target recording, so only the source and the output remain as
    // positional arguments.
    ASSERT_EQ(run_command(convert({source, out.path("by-file.wav"), "--target-embedding", out.path("voice.npy")}),
                          &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(out.path("by-file.wav")), test::read_bytes(out.path("direct.wav")));

    // Several recordings: the mean of their embeddings, renormalised to unit length.
    const std::string second = inputs.path("second-target.wav");
    // Another length, pitch and sample rate than the first target, so that the two embeddings
    // differ.
    write_test_wav(second, 12000, 22050, 310.0);
    ASSERT_EQ(run_command(tool_command({"embed", second, "-o", out.path("second.npy"), "--model", freevc()}), &output),
              0)
        << output;
    ASSERT_EQ(run_command(tool_command({"embed", target, second, "-o", out.path("both.npy"), "--model", freevc()}),
                          &output),
              0)
        << output;
    // The sum needs no division by two, since scaling to unit length cancels any factor: for (1,
    // 0) and (0, 1) both the sum (1, 1) and the mean (0.5, 0.5) become (0.707, 0.707).
    const torch::Tensor sum = voice.to(torch::kDouble) + npy_values(out.path("second.npy")).to(torch::kDouble);
    const torch::Tensor mean = (sum / sum.norm().item<double>()).to(torch::kFloat);
    // Bit for bit, not within a tolerance: the expected value is computed in double and rounded to
    // float once, at the end, and the tool's result must agree with that.
    EXPECT_TRUE(test::tensors_identical(npy_values(out.path("both.npy")), mean));
    EXPECT_FALSE(test::tensors_identical(mean, voice)) << "the second recording counts";
    const std::string third = inputs.path("third-target.wav");
    write_test_wav(third, 20000, 16000, 180.0);
    ASSERT_EQ(run_command(tool_command({"embed", target, second, third, "-o", out.path("three.npy"), "--model",
                                        freevc()}),
                          &output),
              0)
        << output;
    // Only the length is checked for three recordings. Dividing by the count without renormalising
    // would leave it below 1 for voices that differ.
    EXPECT_NEAR(npy_values(out.path("three.npy")).to(torch::kDouble).norm().item<double>(), 1.0, 1e-6);

    // A batch on the embedding file gives what the single command does.
    ASSERT_EQ(run_command(convert({"--out-dir", out.root(), "--target-embedding", out.path("voice.npy"), source}),
                          &output),
              0)
        << output;
    // A batch names its output after the source, here source-3.wav, so it does not collide with
    // the files written above.
    EXPECT_EQ(test::read_bytes(out.path("source-3.wav")), test::read_bytes(out.path("direct.wav")));

    // Standard input and output: the same bytes as the files.
    // In a subshell: run_command's own 2>&1 would send the log into the file that
    // standard output, written where it stands, shares.
    ASSERT_EQ(run_command("(cat " + cli_test::quoted(source) + " | " + convert({"-", target, "-"}) + " 2>/dev/null > " +
                              cli_test::quoted(out.path("piped.wav")) + ")",
                          &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(out.path("piped.wav")), test::read_bytes(out.path("direct.wav")));
    // Here standard input carries the embedding and not the recording. The result goes to a named
    // file, so the log may stay in `output` and no subshell is needed.
    ASSERT_EQ(run_command("cat " + cli_test::quoted(out.path("voice.npy")) + " | " +
                              convert({source, out.path("from-stdin.wav"), "--target-embedding", "-"}),
                          &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(out.path("from-stdin.wav")), test::read_bytes(out.path("direct.wav")));
    // Both ends of embed are streams here: a WAV file comes in and the .npy file goes out. The log
    // is discarded, as it must not mix with the array's bytes.
    ASSERT_EQ(run_command("(" + tool_command({"embed", "-", "-o", "-", "--model", freevc()}) + " < " +
                              cli_test::quoted(target) + " 2>/dev/null > " + cli_test::quoted(out.path("piped.npy")) + ")",
                          &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(out.path("piped.npy")), test::read_bytes(out.path("voice.npy")));
}

TEST_F(Batch, FeaturesOfEveryLayerAndOfABatchWithOneLoad) {
    TempDir out;
    const std::string& input = sources[7];
    std::string output;
    auto features = [&](const std::string& in, const std::string& npy, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"features", in, npy, "--wavlm", wavlm()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return tool_command(arguments);
    };
    ASSERT_EQ(run_command(features(input, out.path("plain.npy"), {}), &output), 0) << output;
    ASSERT_EQ(run_command(features(input, out.path("layer-24.npy"), {"--layer", "24"}), &output), 0) << output;
    // Without --layer the tool gives layer 24, the last one, and the files agree down to the
    // header.
    EXPECT_EQ(test::read_bytes(out.path("layer-24.npy")), test::read_bytes(out.path("plain.npy")));
    ASSERT_EQ(run_command(features(input, out.path("layer-6.npy"), {"--layer", "6"}), &output), 0) << output;
    ASSERT_EQ(run_command(features(input, out.path("all.npy"), {"--layer", "all"}), &output), 0) << output;
    // The 25 layers are numbers 0 to 24. Source 7 has 4800 + 160 * 7 = 5920 samples; WavLM takes a
    // frame every 320 samples over a window of 400, so (5920 - 400) / 320 + 1 gives 18 whole
    // frames.
    EXPECT_NE(output.find(": 25 layers x 18 frames x 1024 features"), std::string::npos) << output;

    std::string shape;
    // The reshape throws unless the file holds exactly 25 * 18 * 1024 values.
    const torch::Tensor all = npy_values(out.path("all.npy"), &shape).reshape({25, 18, 1024});
    EXPECT_EQ(shape, "25, 18, 1024");
    std::string plain_shape;
    const torch::Tensor plain = npy_values(out.path("plain.npy"), &plain_shape);
    EXPECT_EQ(plain_shape, "18, 1024");
    // The index in the first dimension is the number --layer takes, so slice 24 is the plain
    // output and slice 6 that of --layer 6.
    EXPECT_TRUE(test::tensors_identical(all.select(0, 24).reshape({-1}), plain));
    EXPECT_TRUE(test::tensors_identical(all.select(0, 6).reshape({-1}), npy_values(out.path("layer-6.npy"))));
    // Neighbouring layers must differ clearly, or the comparisons above would also pass if every
    // slice held the same layer.
    EXPECT_GT(test::relative_l2(all.select(0, 6), all.select(0, 5)), 1e-2);

    // A batch of features: one load, each output as the single command's.
    const std::vector<std::string> batch_inputs(sources.begin(), sources.begin() + 5);
    std::vector<std::string> arguments = {"features", "--out-dir", out.root(), "--layer", "6", "--wavlm", wavlm()};
    arguments.insert(arguments.end(), batch_inputs.begin(), batch_inputs.end());
    ASSERT_EQ(run_command(tool_command(arguments), &output), 0) << output;
    EXPECT_EQ(count_of(output, "Ready"), 1) << output;
    EXPECT_NE(output.find("done 5, skipped 0, failed 0"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(out.path("source-7.npy"))) << "not among the five";
    // The batch ran with --layer 6, so the single command needs the same layer for its bytes to be
    // comparable.
    ASSERT_EQ(run_command(features(sources[2], out.path("single-2.npy"), {"--layer", "6"}), &output), 0) << output;
    EXPECT_EQ(test::read_bytes(out.path("source-2.npy")), test::read_bytes(out.path("single-2.npy")));

    // Standard input and output.
    ASSERT_EQ(run_command("(cat " + cli_test::quoted(input) + " | " + features("-", "-", {}) + " 2>/dev/null > " +
                              cli_test::quoted(out.path("piped.npy")) + ")",
                          &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(out.path("piped.npy")), test::read_bytes(out.path("plain.npy")));
}

} // namespace
} // namespace timbre::cli_test
