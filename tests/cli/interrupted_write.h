// Runs the tool with its output write held (tests/support/fsync_hold.c) and
// kills it with SIGKILL while the output is being written.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace timbre::cli_test {

// What became of one run: whether it reached its output's flush and was
// killed there (else it ended by itself, with `output` telling how).
struct KilledRun {
    bool killed_while_writing = false;
    std::string output;
};

// Runs the tool with `arguments`, holds it in its first flush of a file in
// `output_folder` and kills it there. `scratch` keeps the run's log and signal
// file and must lie outside `output_folder`.
inline KilledRun kill_while_writing(const std::vector<std::string>& arguments, const std::string& output_folder,
                                    const test::TempDir& scratch) {
    const std::string signal_path = scratch.path("held");
    const std::string log_path = scratch.path("tool.log");
    std::filesystem::remove(signal_path);
    const std::string folder = std::filesystem::canonical(output_folder).string();
    std::string sanitizer_options = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // The preloaded library comes before an instrumented tool's runtime.
    sanitizer_options.append(sanitizer_options.empty() ? "" : ":").append("verify_asan_link_order=0");

    std::vector<std::string> argv_text = {TIMBRE_CLI_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text = {"LD_PRELOAD=" TIMBRE_FSYNC_HOLD_PATH, "TIMBRE_HOLD_FOLDER=" + folder,
                                         "TIMBRE_HOLD_SIGNAL=" + signal_path, "ASAN_OPTIONS=" + sanitizer_options};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        if (name != "LD_PRELOAD" && name != "TIMBRE_HOLD_FOLDER" && name != "TIMBRE_HOLD_SIGNAL" &&
            name != "ASAN_OPTIONS") {
            env_text.push_back(text);
        }
    }
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (auto& text : texts) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(argv_text);
    std::vector<char*> envp = pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    KilledRun run;
    if (spawned != 0) {
        run.output = std::string("cannot start the tool: ").append(std::strerror(spawned));
        return run;
    }
    int status = 0;
    while (!std::filesystem::exists(signal_path)) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            const auto bytes = test::read_bytes(log_path);
            run.output = std::string("the tool ended by itself (status ").append(std::to_string(status)) + "):\n" +
                         std::string(bytes.begin(), bytes.end());
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    run.killed_while_writing = ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const auto bytes = test::read_bytes(log_path);
    run.output = std::string(bytes.begin(), bytes.end());
    return run;
}

// The names in `folder` that begin with `prefix`.
inline std::vector<std::string> names_beginning(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// Kills `command` (the tool's arguments, writing `destination`) while it
// writes, once with no file at `destination` and once over an earlier file:
// the first leaves no file there, the second the earlier bytes. Either leaves
// the temporary it was writing beside the destination.
inline void expect_killed_write_leaves_destination_alone(const std::vector<std::string>& command,
                                                         const std::string& destination) {
    const std::filesystem::path path(destination);
    const std::string folder = path.parent_path().string();
    const std::string name = path.filename().string();
    const std::string earlier = "earlier bytes of " + name;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an earlier file" : "to a new destination");
        std::filesystem::remove(destination);
        for (const auto& left : names_beginning(folder, name + ".partial-")) {
            std::filesystem::remove(folder + "/" + left);
        }
        if (existing) {
            test::write_text(destination, earlier);
        }
        test::TempDir scratch;
        const KilledRun run = kill_while_writing(command, folder, scratch);
        ASSERT_TRUE(run.killed_while_writing) << run.output;
        EXPECT_EQ(names_beginning(folder, name + ".partial-").size(), 1u);
        if (existing) {
            const auto bytes = test::read_bytes(destination);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), earlier);
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination))) << run.output;
        }
    }
}

} // namespace timbre::cli_test
