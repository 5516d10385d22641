// The refusal tables of the tool and the C host: each case is a command line,
// its exit status, a fragment of what the user reads, and the state of the
// file system afterwards (every other file byte-identical, links still links
// to the same place, no temporary file left).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace timbre::reliability {

// One entry of a folder as it stands: its kind, a link's target, a file's bytes.
struct Entry {
    std::string kind;
    std::string link;
    std::vector<uint8_t> bytes;
    bool operator==(const Entry& other) const {
        return kind == other.kind && link == other.link && bytes == other.bytes;
    }
};

// Every entry under `root`, links not followed.
inline std::map<std::string, Entry> folder_state(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, Entry> state;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        Entry entry;
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entry.kind = "link";
            entry.link = fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entry.kind = "folder";
        } else if (fs::is_regular_file(status)) {
            entry.kind = "file";
            entry.bytes = test::read_bytes(it->path().string());
        } else {
            entry.kind = "other";
        }
        state[it->path().lexically_relative(root).string()] = entry;
    }
    return state;
}

struct RefusalCase {
    std::string name;
    std::string command;                // a shell command line
    int status;                         // its exit status
    std::string message;                // must appear in its output
    std::set<std::string> may_change;   // entries of the folder it may create or replace
    // Further checks of the folder afterwards (NULL: none).
    std::function<void(const std::map<std::string, Entry>&)> check;
};

// Runs each case in `root`'s state and checks what it left there.
inline void run_refusal_table(const std::string& root, const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, Entry> before = folder_state(root);
        std::string output;
        const int status = test::run_command(c.command, &output);
        EXPECT_EQ(status, c.status) << c.command << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << "no '" << c.message << "' in\n" << output;
        const std::map<std::string, Entry> after = folder_state(root);
        for (const auto& [name, entry] : before) {
            if (c.may_change.count(name) == 0) {
                const auto found = after.find(name);
                EXPECT_TRUE(found != after.end() && found->second == entry) << name << " changed or went";
            }
        }
        for (const auto& [name, entry] : after) {
            EXPECT_EQ(name.find(".partial-"), std::string::npos) << name << ": a temporary file left behind";
            EXPECT_TRUE(before.count(name) == 1 || c.may_change.count(name) == 1) << name << " appeared";
        }
        if (c.check) {
            c.check(after);
        }
    }
}

// The bound of the memory rows: what a refusal may take at the most.
constexpr int64_t kMemoryBound = int64_t{1} << 30;

// The largest resident set, in bytes, that `body` reached in a child of this
// process (`who`: RUSAGE_SELF for the child itself, RUSAGE_CHILDREN for the
// processes it ran), so that nothing earlier counts.
inline int64_t peak_in_child(const std::function<void()>& body, int who = RUSAGE_SELF) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        body();
        rusage usage{};
        ::getrusage(who, &usage);
        const int64_t bytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
        const ssize_t written = ::write(channel[1], &bytes, sizeof bytes);
        ::_exit(written == static_cast<ssize_t>(sizeof bytes) ? 0 : 1);
    }
    ::close(channel[1]);
    int64_t bytes = -1;
    if (::read(channel[0], &bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        bytes = -1;
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return bytes;
}

// The largest resident set, in bytes, of the processes that `command` ran.
inline int64_t peak_resident_bytes(const std::string& command) {
    return peak_in_child([&] { test::run_command(command + " >/dev/null 2>&1"); }, RUSAGE_CHILDREN);
}

// A small file system mounted for the test's life, or the reason it could not be.
class SmallMount {
public:
    SmallMount(const std::string& folder, const std::string& options) : folder_(folder) {
        std::filesystem::create_directories(folder);
        std::string output;
        if (test::run_command("mount -t tmpfs -o " + options + " tmpfs '" + folder + "'", &output) == 0) {
            mounted_ = true;
        } else {
            reason_ = "cannot mount a tmpfs (" + options + ") at " + folder + ": " + output;
        }
    }
    ~SmallMount() {
        if (mounted_) {
            test::run_command("umount '" + folder_ + "'");
        }
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    // Remounts read-only (after the files a test needs are in place).
    bool make_read_only() {
        return mounted_ && test::run_command("mount -o remount,ro '" + folder_ + "'") == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace timbre::reliability
