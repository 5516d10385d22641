// What a hostile or careless user of the tool tried, row by row: the exit
// status and message of each, and the files afterwards (inputs
// byte-identical, no temporary left, text written before an output kept).
// Lists and embeddings that never end, outputs that are inputs, folders in
// an output's place, standard output behind >> and groups, models that are
// no regular file, thread counts past the machine, --quiet, empty, long and
// unwritable output paths, NaN results and the temporaries of a writer that
// is gone. Memory rows run in a child process against a bound of 1 GB.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "cli/command_line.h"
#include "reliability/refusal_table.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace timbre::reliability {
namespace {

namespace fs = std::filesystem;
using cli_test::tool_command;
using test::TempDir;

// A TorchScript module whose forward is `body` of x.
std::string save_module(const TempDir& dir, const std::string& name, const std::string& body) {
    torch::jit::Module module("M");
    module.define("def forward(self, x):\n    return " + body + "\n");
    const std::string path = dir.path(name);
    module.save(path);
    return path;
}

class ToolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        half_ = save_module(dir_, "half.pt", "x * 0.5");
        nan_ = save_module(dir_, "nan.pt", "x * float('nan')");
        in_ = dir_.path("in.wav");
        test::StderrCapture quiet;
        write_wav(in_, 16000);
        fs::create_symlink(in_, dir_.path("link.wav"));
        ASSERT_EQ(::mkfifo(dir_.path("model.fifo").c_str(), 0600), 0);
        // What the run of `half` writes, for the rows that check an output.
        reference_ = dir_.path("reference.wav");
        std::string output;
        ASSERT_EQ(test::run_command(tool("run", {half_, in_, reference_}), &output), 0) << output;
        expected_ = test::read_bytes(reference_);
    }

    // The tool's command line: `command` and its arguments, quoted.
    static std::string tool(const std::string& command, const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {command};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return tool_command(all);
    }
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::string root() const { return dir_.root(); }

    // A check that `name` holds `before`, the reference output, then `after`.
    std::function<void(const std::map<std::string, Entry>&)> holds(const std::string& name, const std::string& before,
                                                                   const std::string& after) const {
        const std::vector<uint8_t> expected = expected_;
        return [=](const std::map<std::string, Entry>& state) {
            ASSERT_EQ(state.count(name), 1u) << name << " is missing";
            const std::vector<uint8_t>& bytes = state.at(name).bytes;
            ASSERT_EQ(bytes.size(), before.size() + expected.size() + after.size())
                << name << ": " << std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 400));
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + before.size()), before);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + before.size()));
            EXPECT_EQ(std::string(bytes.end() - after.size(), bytes.end()), after);
        };
    }

    TempDir dir_;
    std::string half_;
    std::string nan_;
    std::string in_;
    std::string reference_;
    std::vector<uint8_t> expected_;
};

TEST_F(ToolFaults, StreamsWithoutAnEndAreRefusedInBoundedMemory) {
    // The list is read while the command line is planned: a usage error.
    const std::vector<RefusalCase> cases = {
        {"--list /dev/zero", tool("features", {"--list", "/dev/zero", "--out-dir", root(), "--wavlm", half_}), 2,
         "line 1 of input list '/dev/zero' is longer than 4096 bytes: no path is that long", {}, nullptr},
        {"--target-embedding /dev/zero",
         tool("convert", {in_, path("out.wav"), "--target-embedding", "/dev/zero", "--model", half_, "--wavlm", half_}),
         1, "Cannot read /dev/zero: it is a stream (a character device) of more than 512 MiB", {}, nullptr},
    };
    run_refusal_table(root(), cases);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t peak = peak_resident_bytes(c.command);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kMemoryBound) << megabytes(peak);
    }
}

TEST_F(ToolFaults, OutputsThatAreInputsOrFoldersAreRefusedBeforeAnyWork) {
    const std::string corpus = path("corpus");
    fs::create_directories(corpus + "/a.npy");
    test::StderrCapture quiet;
    write_wav(corpus + "/a.wav", 1600);
    write_wav(corpus + "/b.wav", 1600);
    const std::string link = path("link.wav");
    run_refusal_table(root(), {
        {"run: output the input", tool("run", {half_, in_, in_}), 1, "is the input '" + in_ + "' (the same file)", {}, nullptr},
        {"run: output a link to the input", tool("run", {half_, in_, link}), 1, "(the same file)", {}, nullptr},
        {"run: output the model", tool("run", {half_, in_, half_}), 1, "(the same file)", {}, nullptr},
        {"convert: output the target through a link", tool("convert", {reference_, in_, link, "--model", half_,
                                                                         "--wavlm", half_}),
         1, "(the same file)", {}, nullptr},
        {"convert: output the source", tool("convert", {in_, path("reference.wav"), link, "--model", half_, "--wavlm",
                                                       half_}),
         1, "(the same file)", {}, nullptr},
        {"convert: --out-dir the inputs' folder", tool("convert", {"--out-dir", corpus, corpus + "/b.wav", "--target",
                                                                   in_, "--model", half_, "--wavlm", half_}),
         2, "--out-dir '" + corpus + "' holds the inputs", {}, nullptr},
        {"features: output the input", tool("features", {in_, in_, "--wavlm", half_}), 1, "(the same file)", {}, nullptr},
        {"embed: output the recording", tool("embed", {in_, "-o", link, "--model", half_}), 1, "(the same file)", {}, nullptr},
        // A folder where an output file goes is a failure, not "skipped"; the
        // inputs' own folder is fine where the names differ (the load fails here).
        {"features: a folder in the output's place",
         tool("features", {"--out-dir", corpus, corpus + "/a.wav", "--wavlm", half_}), 1,
         "cannot write " + corpus + "/a.npy for " + corpus + "/a.wav: a folder stands in its place", {}, nullptr},
    });
}

TEST_F(ToolFaults, StandardOutputIsWrittenWhereItStands) {
    const std::string log = path("log.txt");
    const std::string run = tool("run", {half_, in_, "-"});
    const std::string socket_writer =
        "python3 -c " + cli_test::quoted("import socket, subprocess, sys\n"
                               "a, b = socket.socketpair()\n"
                               "p = subprocess.Popen(sys.argv[2:], stdout=a, stderr=subprocess.DEVNULL)\n"
                               "a.close()\n"
                               "data = b''.join(iter(lambda: b.recv(65536), b''))\n"
                               "open(sys.argv[1], 'wb').write(data)\n"
                               "sys.exit(p.wait())\n") +
        " " + cli_test::quoted(log) + " " + tool_command({"run", half_, in_, "-"});
    run_refusal_table(root(), {
        {"appended with >>",
         "(printf 'before\\n' > " + cli_test::quoted(log) + " && " + run + " 2>/dev/null >> " + cli_test::quoted(log) + ")",
         0, "", {"log.txt"}, holds("log.txt", "before\n", "")},
        {"in a group", "{ printf 'first\\n'; " + run + " 2>/dev/null; printf 'last\\n'; } > " + cli_test::quoted(log), 0, "",
         {"log.txt"}, holds("log.txt", "first\n", "last\n")},
        {"a socket", socket_writer, 0, "", {"log.txt"}, holds("log.txt", "", "")},
        // Standard input where TMPDIR cannot take a file: read where it stands.
        {"standard input, TMPDIR unusable",
         "(TMPDIR=" + cli_test::quoted(path("no/such/folder")) + " " + tool("run", {half_, "-", "-"}) + " < " +
             cli_test::quoted(in_) + " 2>/dev/null > " + cli_test::quoted(log) + ")",
         0, "", {"log.txt"}, holds("log.txt", "", "")},
    });
}

TEST_F(ToolFaults, ModelsThatAreNoRegularFileAndAbsurdThreadCountsAreRefusedAtOnce) {
    const std::string fifo = path("model.fifo");
    const std::string out = path("out.wav");
    // `timeout`: a model that waits for a writer fails the row, not the suite.
    auto bounded = [](const std::string& command) { return "timeout 60 " + command; };
    run_refusal_table(root(), {
        {"convert: a FIFO as --model",
         bounded(tool("convert", {in_, in_, out, "--model", fifo, "--wavlm", half_})), 1,
         "cannot read FreeVC manifest '" + fifo + "': it is a FIFO (a named pipe), not a regular file", {}, nullptr},
        {"convert: a FIFO as --wavlm", bounded(tool("convert", {in_, in_, out, "--model", half_, "--wavlm", fifo})), 1,
         "cannot read WavLM checkpoint '" + fifo + "': it is a FIFO (a named pipe), not a regular file", {}, nullptr},
        {"features: a device as --wavlm", bounded(tool("features", {in_, path("o.npy"), "--wavlm", "/dev/zero"})), 1,
         "it is a character device, not a regular file", {}, nullptr},
        {"run: a FIFO as the model", bounded(tool("run", {fifo, in_, out})), 1, "it is a FIFO (a named pipe)", {}, nullptr},
        {"run: --threads 100000", tool("run", {half_, in_, out, "--threads", "100000"}), 1,
         "Thread count 100000 is more than the", {}, nullptr},
    });
}

TEST_F(ToolFaults, OutputPathsAndResultsThatCannotBeWritten) {
    const std::string out = path("out.wav");
    const std::string err = path("err.txt");
    const std::string long_name = std::string(240, 'n') + ".wav";
    auto empty = [&](const std::string& name) {
        return [name](const std::map<std::string, Entry>& state) {
            ASSERT_EQ(state.count(name), 1u);
            EXPECT_TRUE(state.at(name).bytes.empty()) << std::string(state.at(name).bytes.begin(),
                                                                     state.at(name).bytes.end());
        };
    };
    run_refusal_table(root(), {
        {"NaN results are refused", tool("run", {nan_, in_, path("nan.wav")}), 1, "hold NaN at index 0", {}, nullptr},
        {"/dev/full keeps its reason", tool("run", {half_, in_, "/dev/full"}), 1, std::strerror(ENOSPC), {}, nullptr},
        {"an empty output path", tool("features", {in_, "", "--wavlm", half_}), 1, "the path is empty", {}, nullptr},
        {"an empty output path of convert", tool("convert", {in_, in_, "", "--model", half_, "--wavlm", half_}), 1,
         "the path is empty", {}, nullptr},
        {"a name of 244 bytes", tool("run", {half_, in_, path(long_name)}), 0, "wrote", {long_name}, nullptr},
        {"--quiet: errors only", tool("run", {half_, in_, out, "--quiet"}) + " 2> " + cli_test::quoted(err), 0, "",
         {"out.wav", "err.txt"}, empty("err.txt")},
        {"--quiet, standard output", tool("run", {half_, in_, "-", "--quiet"}) + " 2> " + cli_test::quoted(err) + " > /dev/null",
         0, "", {"err.txt"}, empty("err.txt")},
    });
    EXPECT_EQ(test::read_bytes(out), expected_);
    EXPECT_EQ(test::read_bytes(path(long_name)), expected_);
}

// A temporary its writer left when it was killed outright goes with the
// next write of its output; a live writer's stays.
TEST_F(ToolFaults, TemporariesOfWritersThatAreGoneAreRemoved) {
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    const std::string out = path("out.wav");
    const std::string stale = out + ".partial-" + std::to_string(gone) + "-0";
    const std::string live = out + ".partial-" + std::to_string(::getpid()) + "-0";
    test::write_text(stale, "half a file");
    test::write_text(live, "half a file");
    std::string output;
    ASSERT_EQ(test::run_command(tool("run", {half_, in_, out}), &output), 0) << output;
    EXPECT_FALSE(fs::exists(stale)) << "the temporary of a writer that is gone stays";
    EXPECT_TRUE(fs::exists(live)) << "the temporary of a live writer went";
    EXPECT_EQ(test::read_bytes(out), expected_);
    fs::remove(live);
}

} // namespace
} // namespace timbre::reliability
