// A batch stopped by SIGTERM or SIGINT at 20 moments drawn with a fixed seed,
// each run resuming the last (a batch that got done starts again in a fresh
// folder, so that every stop meets work): after every stop no temporary
// remains (beside the outputs, or of standard input in TMPDIR), every output
// written is whole (byte-identical to an uninterrupted run's), and a last run
// completes the rest. Full-size test networks (the untrained test models)
// on short inputs, so that a run is mostly the load: slow.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "support/test_support.h"

namespace timbre::reliability {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int kInputs = 12;
constexpr int kStops = 20;

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the tool with `arguments` (TMPDIR set to `temporary`), its output
// to `log`; returns its process id.
pid_t start_tool(const std::vector<std::string>& arguments, const std::string& temporary, const std::string& log) {
    std::vector<std::string> texts = {TIMBRE_CLI_PATH};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"TMPDIR=" + temporary};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("TMPDIR=", 0) != 0) {
            environment.push_back(*variable);
        }
    }
    auto pointers = [](std::vector<std::string>& list) {
        std::vector<char*> result;
        for (auto& text : list) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(texts);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(InterruptedBatch, StopsAtRandomMomentsLeaveWholeOutputsAndNoTemporaries) {
    TempDir dir;
    std::string output;
    const std::string models = dir.path("models");
    ASSERT_EQ(test::run_command(cli_test::tool_command({"make-test-models", models, "--seed", "29"}), &output), 0)
        << output;
    const std::string wavlm = models + "/wavlm-test.pt";
    fs::create_directories(dir.path("in"));
    fs::create_directories(dir.path("tmp"));
    std::vector<std::string> inputs;
    for (int i = 0; i < kInputs; ++i) {
        inputs.push_back(dir.path("in/voice" + std::to_string(i) + ".wav"));
        cli_test::write_test_wav(inputs.back(), 3200 + 800 * i, 16000, 150.0 + 20.0 * i);
    }
    auto batch = [&](const std::string& folder) {
        // Two threads: a run's time is its load and a few short inputs, not a wait for busy cores.
        std::vector<std::string> arguments = {"features", "--out-dir", folder, "--wavlm", wavlm, "--threads", "2"};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        return arguments;
    };
    // The reference: one run that nothing stops, and how long it takes.
    fs::create_directories(dir.path("reference"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_command(cli_test::tool_command(batch(dir.path("reference"))), &output), 0) << output;
    const double whole_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int round = 0;
    std::string out = dir.path("out-0");
    fs::create_directories(out);
    std::mt19937 random(29);
    std::uniform_real_distribution<double> moment(0.0, whole_run);
    const std::string log = dir.path("tool.log");
    for (int stop = 0; stop < kStops; ++stop) {
        const int signal_number = random() % 2 == 0 ? SIGTERM : SIGINT;
        const double after = moment(random);
        SCOPED_TRACE("stop " + std::to_string(stop) + ": signal " + std::to_string(signal_number) + " after " +
                     std::to_string(after) + " s");
        const pid_t pid = start_tool(batch(out), dir.path("tmp"), log);
        // The moment, or the run's end if that comes first.
        int status = 0;
        pid_t ended = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(after);
        while (ended == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ended = ::waitpid(pid, &status, WNOHANG);
        }
        if (ended == 0) {
            ::kill(pid, signal_number);
            ended = ::waitpid(pid, &status, 0);
        }
        ASSERT_EQ(ended, pid);
        // Done before the signal, stopped by it, or ended by it before the handlers stood.
        const bool expected = (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + signal_number)) ||
                              (WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
        EXPECT_TRUE(expected) << "status " << status << "\n" << test::read_bytes(log).size();
        for (const std::string& name : names_in(out)) {
            EXPECT_EQ(name.find(".partial-"), std::string::npos) << name << " left behind";
            EXPECT_EQ(test::read_bytes(out + "/" + name), test::read_bytes(dir.path("reference/" + name)))
                << name << " is not whole";
        }
        EXPECT_TRUE(names_in(dir.path("tmp")).empty()) << "a temporary of standard input left in TMPDIR";
        if (names_in(out).size() == static_cast<size_t>(kInputs)) {
            out = dir.path("out-" + std::to_string(++round));
            fs::create_directories(out);
        }
    }
    ASSERT_EQ(test::run_command(cli_test::tool_command(batch(out)), &output), 0) << output;
    EXPECT_EQ(names_in(out), names_in(dir.path("reference")));
    for (const std::string& name : names_in(out)) {
        EXPECT_EQ(test::read_bytes(out + "/" + name), test::read_bytes(dir.path("reference/" + name))) << name;
    }
}

} // namespace
} // namespace timbre::reliability
