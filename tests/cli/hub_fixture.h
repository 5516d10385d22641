// The download tests' stand-in for the model hub (support/hub_server.py) on
// 127.0.0.1, serving a folder of repositories, and the tool run against it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "support/test_support.h"

namespace timbre::cli_test {

// Runs `command` through the shell in the background; its pid is the
// command's own (the shell execs it).
inline pid_t spawn_shell(const std::string& command) {
    const std::string exec_command = "exec " + command;
    std::vector<std::string> texts = {"/bin/sh", "-c", exec_command};
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline void stop(pid_t pid, int signal) {
    if (pid > 0) {
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

inline std::string file_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The repositories live in root()/ORG/NAME/; the server answers as the hub
// does for them while the object lives.
class HubServer {
public:
    explicit HubServer(const std::string& flags = "") {
        const std::string port_file = scratch_.path("port");
        pid_ = spawn_shell("python3 " + quoted(TIMBRE_HUB_SERVER_PATH) + " " + quoted(root()) + " " +
                           quoted(log()) + " " + flags + " > " + quoted(port_file));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string text = file_text(port_file);
            if (text.find('\n') != std::string::npos) {
                port_ = text.substr(0, text.find('\n'));
            }
        }
    }
    ~HubServer() { stop(pid_, SIGTERM); }
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    bool started() const { return !port_.empty(); }
    std::string endpoint() const { return "http://127.0.0.1:" + port_; }
    std::string root() const { return repositories_.root(); }
    std::string log() const { return scratch_.path("requests.log"); }

    // Puts `bytes` in as FILE of REPOSITORY.
    void add(const std::string& repository, const std::string& file, const std::vector<uint8_t>& bytes) const {
        const std::string path = repositories_.path(repository + "/" + file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_bytes(path, bytes);
    }

    // The requests since the last call, one "METHOD PATH RANGE" a line.
    std::vector<std::string> take_requests() {
        const std::string text = file_text(log());
        std::vector<std::string> lines;
        size_t start = seen_;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        seen_ = text.size();
        return lines;
    }

private:
    test::TempDir repositories_;
    test::TempDir scratch_;
    pid_t pid_ = -1;
    std::string port_;
    size_t seen_ = 0;
};

// Deterministic bytes that no hash of another file shares.
inline std::vector<uint8_t> pseudo_random_bytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// "env HF_ENDPOINT=... HF_HUB_CACHE=... <more>": against the stand-in, with
// a cache of the test's own and no token; the other HF_HUB_* variables pass.
inline std::string hub_environment(const std::string& endpoint, const std::string& cache,
                                   const std::string& more = "") {
    return "env -u HF_TOKEN -u HF_HUB_OFFLINE HF_TOKEN_PATH=/nonexistent HF_ENDPOINT=" + quoted(endpoint) +
           " HF_HUB_CACHE=" + quoted(cache) + " " + more;
}

// The tool with `arguments` in that environment.
inline std::string hub_command(const std::string& endpoint, const std::string& cache,
                               const std::vector<std::string>& arguments, const std::string& more = "") {
    return hub_environment(endpoint, cache, more) + " " + tool_command(arguments);
}

} // namespace timbre::cli_test
