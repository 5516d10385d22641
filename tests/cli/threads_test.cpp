// --threads N, and the count the tool runs with when it is not given.
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "cli/command_line.h"
#include "support/test_support.h"
#include "torchscript/script_models.h"
#include "base/core_count.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// gtest builds a new fixture object for each test, so every test gets its own directory, model and
// input.
class ThreadsOption : public ::testing::Test {
protected:
    void SetUp() override {
        model = test::save_forward(dir, "identity.pt", "x");
        in = dir.path("in.wav");
        write_test_wav(in, 1600, 16000, 220.0);
    }

    TempDir dir;
    std::string model, in;
};

// Up to three of the CPUs this process may use, as a taskset list, and their count.
std::pair<std::string, int> some_allowed_cpus() {
    cpu_set_t allowed;
    EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::string list;
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < 3; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            // count++ yields the old value, so a comma comes before every entry but the first:
            // CPUs 0, 2 and 5 give 0,2,5 and a count of 3.
            list += (count++ > 0 ? "," : "") + std::to_string(cpu);
        }
    }
    return {list, count};
}

TEST_F(ThreadsOption, WithoutItTheHostsOmpCountElseTheCoresTheProcessMayUse) {
    const auto [cpus, allowed] = some_allowed_cpus();
    ASSERT_GT(allowed, 0);
    const std::optional<int> quota = cgroup_quota_cores(read_small_file);
    // The smaller of the two limits decides: three pinned CPUs with a quota of 2 give 2, without a
    // quota 3. taskset narrows only the CPU list of the tool, so the quota has to be taken into
    // account separately.
    const int cores = quota ? std::min(allowed, *quota) : allowed;
    const std::string pinned = "taskset -c " + cpus + " ";
    struct Case {
        std::string environment; // before the pinned tool
        std::vector<std::string> options;
        int expected;
    };
    // A positive --threads wins over OMP_NUM_THREADS, which wins over the core count; 0 acts as if
    // the option were absent. 7 and 4 lie above the three CPUs pinned at most, so they cannot be
    // mistaken for the core count.
    const std::vector<Case> cases = {
        {"env -u OMP_NUM_THREADS", {}, cores},
        {"env -u OMP_NUM_THREADS", {"--threads", "0"}, cores},
        {"env OMP_NUM_THREADS=7", {}, 7},
        {"env OMP_NUM_THREADS=7", {"--threads", "0"}, 7},
        {"env -u OMP_NUM_THREADS", {"--threads", "4"}, 4},
        {"env OMP_NUM_THREADS=7", {"--threads", "1"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"run", model, in, dir.path("out.wav")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const std::string command = c.environment + " " + pinned + tool_command(arguments);
        std::string output;
        ASSERT_EQ(run_command(command, &output), 0) << command << "\n" << output;
        const std::string report = std::to_string(c.expected) + (c.expected == 1 ? " thread)" : " threads)");
        // The opening parenthesis ties down the start of the number: without it, "17 threads)"
        // would also match an expected 7.
        EXPECT_NE(output.find("(" + report), std::string::npos)
            << command << "\n" << output;
    }
}

TEST_F(ThreadsOption, AnythingButANonNegativeIntegerIsAUsageError) {
    const std::string out = dir.path("out.wav");
    struct Case {
        std::vector<std::string> command;
        std::string value;
    };
    std::vector<Case> cases;
    // Besides signs, words and fractions, the empty string must be refused, and so must
    // 4000000000, which is above the signed 32-bit maximum of 2147483647.
    for (const std::string value : {"-1", "two", "1.5", "", "+3", "4000000000"}) {
        cases.push_back({{"run", model, in, out}, value});
    }
    // The other two commands must refuse the value in the same words, each followed by its own
    // usage line.
    cases.push_back({{"convert", in, in, out, "--model", model, "--wavlm", model}, "-1"});
    cases.push_back({{"features", in, dir.path("out.npy"), "--wavlm", model}, "-1"});
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.command;
        arguments.insert(arguments.end(), {"--threads", c.value});
        std::string output;
        EXPECT_EQ(run_command(tool_command(arguments), &output), 2) << c.command[0] << " " << c.value << "\n" << output;
        EXPECT_NE(output.find("timbre: --threads takes a non-negative integer, not '" + c.value + "'\n"
                              "usage: timbre " + c.command[0]),
                  std::string::npos)
            << output;
    }
    std::string output;
    // As the last argument the option has no value at all, which gives a different message from an
    // empty value.
    EXPECT_EQ(run_command(tool_command({"run", model, in, out, "--threads"}), &output), 2) << output;
    EXPECT_NE(output.find("option --threads needs a value"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
} // namespace timbre::cli_test
