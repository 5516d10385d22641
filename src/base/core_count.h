// How many cores this process may keep busy: its CPU affinity mask, cut down
// by its cgroup's CPU quota, unless the host fixed a count in OMP_NUM_THREADS.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace timbre {

// The whole text of a small file, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::string> read_small_file(const std::string& path);

// CPUs in the calling thread's affinity mask; at least 1.
int affinity_cores();

// Cores the CPU quota of this process's own cgroups allows (quota over
// period, rounded up, at least 1): cgroup v2 cpu.max and v1
// cpu.cfs_quota_us / cpu.cfs_period_us, the smaller when both limit.
// Nothing when no quota applies. Files are read through `read`:
// /proc/self/cgroup, /proc/self/mountinfo, then the quota files.
std::optional<int> cgroup_quota_cores(const FileReader& read);

// The thread count when nobody chose one: OMP_NUM_THREADS's first number
// when it is a positive count (libtorch and OpenMP honour it as well), else
// the affinity cores, limited by the quota. `omp_num_threads` is NULL when
// the variable is unset.
int default_thread_count(const char* omp_num_threads, int affinity, std::optional<int> quota);

// default_thread_count of this process right now.
int process_default_thread_count();

} // namespace timbre
