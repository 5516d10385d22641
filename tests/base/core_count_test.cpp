// The default thread count from its inputs: OMP_NUM_THREADS, the affinity
// mask and the cgroup CPU quota, read from /proc and cgroup files.
#include <pthread.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_count.h"

namespace timbre {
namespace {

TEST(CoreCount, DefaultIsTheHostsOmpCountElseAffinityLimitedByQuota) {
    struct Case {
        const char* omp_num_threads;
        int affinity;
        std::optional<int> quota;
        int expected;
    };
    // A positive number at the start of OMP_NUM_THREADS wins over everything: "4" with a quota of
    // 2 gives 4, and "4,2" gives 4. Zero, negative, unreadable, empty or overflowing values are
    // ignored. Then the smaller of affinity and quota counts, so 8 and 3 give 3, while 2 and 6
    // give 2; without a quota the affinity stands.
    const std::vector<Case> cases = {
        {nullptr, 7, std::nullopt, 7}, {nullptr, 8, 3, 3},           {nullptr, 2, 6, 2},
        {nullptr, 1, std::nullopt, 1}, {"4", 8, 2, 4},               {"4,2", 8, std::nullopt, 4},
        {" 5 ", 8, std::nullopt, 5},   {"0", 6, std::nullopt, 6},    {"-3", 6, std::nullopt, 6},
        {"abc", 6, std::nullopt, 6},   {"", 6, 2, 2},                {"99999999999999999999", 6, std::nullopt, 6},
    };
    for (const Case& c : cases) {
        // The message replaces a null variable with "unset", since a null char pointer must not be
        // streamed.
        EXPECT_EQ(default_thread_count(c.omp_num_threads, c.affinity, c.quota), c.expected)
            << "OMP_NUM_THREADS " << (c.omp_num_threads ? c.omp_num_threads : "unset") << ", affinity " << c.affinity
            << ", quota " << (c.quota ? std::to_string(*c.quota) : "none");
    }
}

TEST(CoreCount, QuotaOfTheProcessesOwnCgroupRoundedUp) {
    const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
    const std::string v1_mount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    // A hierarchy without the cpu controller. It is listed before the cpu one in the container
    // case, so the lookup has to choose by controller and not take the first cgroup mount.
    const std::string memory_mount = "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;
        std::optional<int> expected;
    };
    // Cores are quota divided by period, rounded up: 150000/100000 gives 2 and 50000/100000 gives
    // 1. With both hierarchies, 4 and 2.5 cores become 4 and 3, and the smaller wins. "max" in v2
    // and -1 in v1 mean no limit. In the container case the mount's root equals the process's
    // cgroup path, /docker/abc, so the quota files lie directly in the mount point.
    const std::vector<Case> cases = {
        {"v2 own cgroup",
         {{"/proc/self/cgroup", "0::/user.slice/app\n"},
          {"/proc/self/mountinfo", v2_mount},
          {"/sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         2},
        {"v2 without a limit",
         {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", v2_mount}, {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v1 seen from a container without a namespace: the mount is the cgroup",
         {{"/proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"},
          {"/proc/self/mountinfo",
           memory_mount + "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 without a limit",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"/proc/self/mountinfo", v1_mount},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"both hierarchies: the smaller",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n0::/job\n"},
          {"/proc/self/mountinfo", v1_mount + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/unified/job/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         3},
        {"quota files absent", {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", v2_mount}}, std::nullopt},
        {"nothing readable", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Stands in for the file system. A path that the case doesn't list gives nullopt, as an
        // unreadable file would, so no real /proc or cgroup file affects the result.
        const FileReader read = [&c](const std::string& path) -> std::optional<std::string> {
            const auto found = c.files.find(path);
            return found != c.files.end() ? std::optional<std::string>(found->second) : std::nullopt;
        };
        EXPECT_EQ(cgroup_quota_cores(read), c.expected) << c.label;
    }
}

// The count is that of the calling thread's mask, not of the machine.
TEST(CoreCount, AffinityCoresCountsTheCallersMask) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Keeps the actual CPU numbers, because the allowed ones need not start at 0 or be
    // consecutive.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    // The loop below takes at least cpus[0].
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(affinity_cores(), static_cast<int>(cpus.size()));
    // Tries masks of one and two CPUs. Where just one CPU is allowed, both rounds use one.
    for (std::size_t keep : {std::size_t{1}, std::min<std::size_t>(2, cpus.size())}) {
        int counted = 0;
        // The mask is narrowed on a thread of its own, so the test's thread keeps its full mask.
        std::thread pinned([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (std::size_t i = 0; i < keep; ++i) {
                CPU_SET(cpus[i], &mask);
            }
            // If the mask can't be set, counted stays 0 and the comparison below fails.
            if (::pthread_setaffinity_np(::pthread_self(), sizeof mask, &mask) == 0) {
                counted = affinity_cores();
            }
        });
        // The join comes before counted is read, so the two threads never touch it at the same
        // time.
        pinned.join();
        EXPECT_EQ(counted, static_cast<int>(keep));
    }
}

} // namespace
} // namespace timbre
