// The tool against bad command lines, inputs and outputs: usage errors exit
// 2, bad files exit 1 with a "timbre: " line, failed writes leave no file
// behind, and nothing ends by a signal.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "cli/command_line.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace timbre::reliability {
namespace {

using cli_test::quoted;
using cli_test::tool_command;
using test::fixture_path;
using test::run_command;
using test::TempDir;

// The subcommands that `timbre --help` lists.
std::vector<std::string> listed_commands() {
    std::string help;
    // A failed expectation does not stop the function, so whatever text came back is still parsed
    // and the caller may get a short or empty list.
    EXPECT_EQ(run_command(tool_command({"--help"}), &help), 0) << help;
    std::vector<std::string> names;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is nine characters long, which is why substr(9) starts at the command's name:
        // "  timbre info MODEL" leaves "info MODEL", and the cut at the next space gives "info". A
        // name that ends its line has no space after it; find then returns npos and substr keeps
        // the whole rest.
        if (line.rfind("  timbre ", 0) == 0) {
            const std::string rest = line.substr(9);
            const std::string name = rest.substr(0, rest.find(' '));
            // Entries that begin with an option, such as "  timbre --help", are not subcommands
            // and would break the tests that run each name by itself.
            if (name.rfind("--", 0) != 0) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// `command` in a shell whose file-size limit is `blocks` of 512 bytes, with
// the signal for passing it ignored, so that writes beyond it fail.
std::string with_file_size_limit(int blocks, const std::string& command) {
    // The default action of SIGXFSZ would kill the tool at the limit. An ignored signal stays
    // ignored across exec, so the tool sees its write fail with an error instead and has to report
    // it. The limit holds for everything the shell starts afterwards, so the command must come
    // last.
    return "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; " + command;
}

// One row of a table. Rows are filled in by position, so the order of the fields matters, and a
// row that sets file_size_blocks must give output_file too.
struct CliCase {
    std::string name;
    std::vector<std::string> arguments; // after "timbre"
    int status;
    std::string expected_text;          // must appear in the output
    std::string output_file = "";       // when not empty: must not exist afterwards
    int file_size_blocks = 0;           // when not 0: run under this file-size limit
};

// Runs the rows in order with expectations that do not abort, so one bad row does not hide the
// ones after it. Nothing is deleted between rows: when several share an output path, a file left
// by one also fails the later ones, and the first failure is the one to look at.
void run_cli_table(const std::vector<CliCase>& cases) {
    for (const auto& c : cases) {
        std::string command = tool_command(c.arguments);
        if (c.file_size_blocks > 0) {
            command = with_file_size_limit(c.file_size_blocks, command);
        }
        std::string output;
        const int status = run_command(command, &output);
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        // An empty expected_text would match any output, so each row should name some text.
        EXPECT_NE(output.find(c.expected_text), std::string::npos) << c.name << ": no '" << c.expected_text << "'\n"
                                                                    << output;
        if (!c.output_file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.output_file)) << c.name << ": " << c.output_file << " left behind";
        }
    }
}

// Gives each test its own directory with a working model, a valid WAV and two bad inputs.
// GoogleTest builds a new fixture object for each test, so files written by one are not seen by
// the next.
class CliBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        torch::jit::Module half("Half");
        // A model without weights that halves its input is enough for a successful run, so a row
        // can spoil one argument and keep the model valid.
        half.define("def forward(self, x):\n    return x * 0.5\n");
        model_ = dir_.path("half.pt");
        half.save(model_);
        wav_ = dir_.path("in.wav");
        test::StderrCapture quiet;
        // 16000 samples of two bytes after a 44-byte header make 32044 bytes, a size that the
        // output test checks again at its end.
        write_wav(wav_, 16000);
        text_ = dir_.path("text.txt");
        test::write_text(text_, "not audio\n");
        truncated_wav_ = dir_.path("truncated.wav");
        // The data chunk's header, and none of its samples.
        write_prefix(wav_, truncated_wav_, 44);
    }
    std::string path(const std::string& name) const { return dir_.path(name); }

    // Declared before the paths, which SetUp derives from it.
    TempDir dir_;
    std::string model_;
    std::string wav_;
    std::string text_;
    std::string truncated_wav_;
};

TEST_F(CliBadInput, EveryListedCommandWithoutArgumentsPrintsItsUsage) {
    const std::vector<std::string> names = listed_commands();
    // Without this check, a change in the layout of the help text could empty the list, and the
    // loop below would then pass without trying any command.
    for (const char* expected : {"info", "run", "convert", "features", "pack", "make-test-models"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    std::vector<CliCase> cases;
    for (const auto& name : names) {
        // The space after the name makes the match end at a whole word, so the usage of a longer
        // name with the same beginning would not pass.
        cases.push_back({name + " without arguments", {name}, 2, "usage: timbre " + name + " "});
        cases.push_back({name + " with an unknown option", {name, "--no-such-option"}, 2, "timbre: "});
    }
    cases.push_back({"no command", {}, 2, "Usage:"});
    cases.push_back({"unknown command", {"no-such-command"}, 2, "timbre: unknown command 'no-such-command'"});
    run_cli_table(cases);
}

TEST_F(CliBadInput, MissingUnreadableAndWrongKindsOfInputFailWithALine) {
    const std::string missing = path("missing");
    const std::string out_wav = path("out.wav");
    const std::string out_npy = path("out.npy");
    const std::string out_manifest = path("out.manifest");
    const std::string dir = dir_.root();
    // The last field is set just for commands that take an output path. The expected text is only
    // the prefix, which leaves the wording of the messages free to change.
    const std::vector<CliCase> cases = {
        {"info missing model", {"info", missing}, 1, "timbre: "},
        {"info text file", {"info", text_}, 1, "timbre: "},
        {"info WAV file", {"info", wav_}, 1, "timbre: "},
        {"info directory", {"info", dir}, 1, "timbre: "},
        {"run missing model", {"run", missing, wav_, out_wav}, 1, "timbre: ", out_wav},
        {"run text as model", {"run", text_, wav_, out_wav}, 1, "timbre: ", out_wav},
        {"run missing input", {"run", model_, missing, out_wav}, 1, "timbre: ", out_wav},
        {"run text as input", {"run", model_, text_, out_wav}, 1, "timbre: ", out_wav},
        {"run truncated input", {"run", model_, truncated_wav_, out_wav}, 1, "timbre: ", out_wav},
        {"run directory as input", {"run", model_, dir, out_wav}, 1, "timbre: ", out_wav},
        {"run model as input", {"run", model_, model_, out_wav}, 1, "timbre: ", out_wav},
        {"convert missing source", {"convert", missing, wav_, out_wav, "--model", model_, "--wavlm", model_}, 1,
         "timbre: ", out_wav},
        {"convert text target", {"convert", wav_, text_, out_wav, "--model", model_, "--wavlm", model_}, 1, "timbre: ",
         out_wav},
        {"convert missing model", {"convert", wav_, wav_, out_wav, "--model", missing, "--wavlm", model_}, 1,
         "timbre: ", out_wav},
        {"convert text as model", {"convert", wav_, wav_, out_wav, "--model", text_, "--wavlm", model_}, 1,
         "timbre: ", out_wav},
        {"convert missing WavLM", {"convert", wav_, wav_, out_wav, "--model", model_, "--wavlm", missing}, 1,
         "timbre: ", out_wav},
        {"features missing input", {"features", missing, out_npy, "--wavlm", model_}, 1, "timbre: ", out_npy},
        {"features text input", {"features", text_, out_npy, "--wavlm", model_}, 1, "timbre: ", out_npy},
        {"features directory input", {"features", dir, out_npy, "--wavlm", model_}, 1, "timbre: ", out_npy},
        {"features missing WavLM", {"features", wav_, out_npy, "--wavlm", missing}, 1, "timbre: ", out_npy},
        {"pack missing generator", {"pack", missing, fixture_path("freevc/speaker_encoder_bare.pt"), "-o", out_manifest},
         1, "timbre: ", out_manifest},
        {"pack text generator",
         {"pack", text_, fixture_path("freevc/speaker_encoder_bare.pt"), "-o", out_manifest, "--allow-missing"}, 1,
         "timbre: ", out_manifest},
        {"pack WAV as speaker encoder",
         {"pack", fixture_path("freevc/generator_bare.pth"), wav_, "-o", out_manifest, "--allow-missing"}, 1,
         "timbre: ", out_manifest},
        {"pack directory as generator",
         {"pack", dir, fixture_path("freevc/speaker_encoder_bare.pt"), "-o", out_manifest, "--allow-missing"}, 1,
         "timbre: ", out_manifest},
    };
    run_cli_table(cases);
}

TEST_F(CliBadInput, OutputsThatCannotBeWrittenLeaveNoFileClaimingSuccess) {
    const std::string generator = fixture_path("freevc/generator_bare.pth");
    const std::string speaker = fixture_path("freevc/speaker_encoder_bare.pt");
    const std::string cut_wav = path("cut.wav");
    const std::string cut_manifest = path("cut.manifest");
    const std::string dir = dir_.root();
    // Directories and /dev/full exist before and after the run, so their rows leave output_file
    // empty. Opening /dev/full succeeds and writing to it fails with ENOSPC, which buffered output
    // may not notice until it is flushed. The limits of 8 and 1 blocks are 4096 and 512 bytes.
    const std::vector<CliCase> cases = {
        {"run into a directory", {"run", model_, wav_, dir}, 1, "timbre: "},
        {"run into /dev/full", {"run", model_, wav_, "/dev/full"}, 1, "timbre: "},
        {"run into a missing folder", {"run", model_, wav_, path("no/such/out.wav")}, 1, "timbre: ",
         path("no/such/out.wav")},
        {"run cut short by the disk", {"run", model_, wav_, cut_wav}, 1, "timbre: ", cut_wav, 8},
        {"pack into a directory", {"pack", generator, speaker, "-o", dir, "--allow-missing"}, 1, "timbre: "},
        {"pack into /dev/full", {"pack", generator, speaker, "-o", "/dev/full", "--allow-missing"}, 1, "timbre: "},
        {"pack into a missing folder", {"pack", generator, speaker, "-o", path("no/such.manifest"), "--allow-missing"},
         1, "timbre: ", path("no/such.manifest")},
        {"pack cut short by the disk", {"pack", generator, speaker, "-o", cut_manifest, "--allow-missing"}, 1,
         "timbre: ", cut_manifest, 1},
        {"make-test-models into /dev/full", {"make-test-models", "/dev/full"}, 1, "timbre: "},
        {"make-test-models into a file", {"make-test-models", wav_}, 1, "timbre: "},
    };
    run_cli_table(cases);
    // The files given as outputs are as they were.
    EXPECT_EQ(test::read_bytes(wav_).size(), 44u + 2u * 16000u);
}

// /dev/stdout into a pipe gets the same bytes as a file would, the summary
// line stays out of them, and nothing waits to read the pipe back.
TEST_F(CliBadInput, AnOutputPipeGetsTheFileStraightThrough) {
    const std::string file = path("run_out.wav");
    const std::string piped = path("piped.wav");
    std::string output;
    // This run must succeed before going on, since its file is the reference for the piped bytes.
    ASSERT_EQ(test::run_command(tool_command({"run", model_, wav_, file}), &output), 0) << output;
    // A pipeline's status is that of its last command, here cat, so a failure of the tool shows up
    // in the comparison of the bytes and not in this status. The redirection is appended by hand,
    // hence the explicit quoting of the path.
    ASSERT_EQ(test::run_command(tool_command({"run", model_, wav_, "/dev/stdout"}) + " 2>/dev/null | cat > " +
                                    quoted(piped),
                                &output),
              0)
        << output;
    EXPECT_EQ(test::read_bytes(piped), test::read_bytes(file));
}

} // namespace
} // namespace timbre::reliability
