#include "base/core_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

namespace timbre {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

bool has_token(const std::string& list, const std::string& token) {
    const std::vector<std::string> tokens = split(list, ',');
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// A whole decimal number, or nothing.
std::optional<int64_t> whole_number(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text);
}

std::optional<int> quota_cores(std::optional<int64_t> quota, std::optional<int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp<int64_t>((*quota + *period - 1) / *period, 1, 1 << 20));
}

std::string first_line(const std::optional<std::string>& text) {
    if (!text) {
        return "";
    }
    return text->substr(0, text->find('\n'));
}

// v2: "max 100000" (no limit) or "<quota> <period>".
std::optional<int> unified_quota(const FileReader& read, const std::string& folder) {
    const std::vector<std::string> fields = split(first_line(read(folder + "/cpu.max")), ' ');
    if (fields.size() != 2) {
        return std::nullopt;
    }
    return quota_cores(whole_number(fields[0]), whole_number(fields[1]));
}

// v1: a quota of -1 is no limit (whole_number refuses it).
std::optional<int> cfs_quota(const FileReader& read, const std::string& folder) {
    return quota_cores(whole_number(first_line(read(folder + "/cpu.cfs_quota_us"))),
                       whole_number(first_line(read(folder + "/cpu.cfs_period_us"))));
}

// The process's cgroup path in one hierarchy, seen through a mount of it
// whose root is `mount_root` at `mount_point`.
std::string cgroup_folder(const std::string& mount_root, const std::string& mount_point, const std::string& path) {
    std::string inside;
    if (mount_root == "/") {
        inside = path;
    } else if (path.compare(0, mount_root.size(), mount_root) == 0 &&
               (path.size() == mount_root.size() || path[mount_root.size()] == '/')) {
        inside = path.substr(mount_root.size());
    }
    // Outside the mount's root (a container that sees only its own cgroup
    // without a namespace): the mount itself is that cgroup.
    std::string folder = mount_point + inside;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

} // namespace

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int affinity_cores() {
    // Masks grow until the kernel's fits (machines of more than 1024 CPUs).
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(cpus), [](cpu_set_t* set) { CPU_FREE(set); });
        if (!mask) {
            break;
        }
        CPU_ZERO_S(bytes, mask.get());
        if (::sched_getaffinity(0, bytes, mask.get()) == 0) {
            return std::max(1, CPU_COUNT_S(bytes, mask.get()));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return 1;
}

std::optional<int> cgroup_quota_cores(const FileReader& read) {
    // Each line of /proc/self/cgroup: "<hierarchy>:<controllers>:<path>";
    // the unified (v2) hierarchy has number 0 and no controllers listed.
    std::optional<std::string> unified_path;
    std::optional<std::string> cpu_path;
    for (const std::string& line : split(read("/proc/self/cgroup").value_or(""), '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            unified_path = path;
        } else if (has_token(controllers, "cpu")) {
            cpu_path = path;
        }
    }

    // Each line of /proc/self/mountinfo: "<id> <parent> <device> <root>
    // <mount point> <options> [<tags>...] - <type> <source> <super options>".
    std::optional<int> cores;
    auto limit = [&cores](std::optional<int> found) {
        if (found && (!cores || *found < *cores)) {
            cores = found;
        }
    };
    for (const std::string& line : split(read("/proc/self/mountinfo").value_or(""), '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) {
            continue;
        }
        const std::string& type = *(dash + 1);
        const std::string& super_options = *(dash + 3);
        if (type == "cgroup2" && unified_path) {
            limit(unified_quota(read, cgroup_folder(fields[3], fields[4], *unified_path)));
        } else if (type == "cgroup" && cpu_path && has_token(super_options, "cpu")) {
            limit(cfs_quota(read, cgroup_folder(fields[3], fields[4], *cpu_path)));
        }
    }
    return cores;
}

int default_thread_count(const char* omp_num_threads, int affinity, std::optional<int> quota) {
    if (omp_num_threads != nullptr) {
        // OpenMP's list form ("4,2") sets the outermost level first; blanks
        // around the number are allowed, as OpenMP allows them.
        std::string first(omp_num_threads);
        first = first.substr(0, first.find(','));
        first.erase(0, first.find_first_not_of(" \t"));
        first.erase(first.find_last_not_of(" \t") + 1);
        const std::optional<int64_t> set = whole_number(first);
        if (set && *set > 0 && *set <= (1 << 20)) {
            return static_cast<int>(*set);
        }
    }
    return std::max(1, quota ? std::min(affinity, *quota) : affinity);
}

int process_default_thread_count() {
    return default_thread_count(std::getenv("OMP_NUM_THREADS"), affinity_cores(), cgroup_quota_cores(read_small_file));
}

} // namespace timbre
