#include "base/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/descriptor_name.h"
#include "base/file_kind.h"
#include "base/log.h"
#include "base/status.h"

namespace timbre {
namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;
// The longest name one folder entry can have, in bytes.
constexpr size_t kNameMax = 255;
constexpr const char* kTemporaryMark = ".partial-";
// Room kept for kTemporaryMark, a process id and a counter (".partial-4194304-4294967295").
constexpr size_t kTemporarySuffixRoom = 32;

[[noreturn]] void fail_write(const std::string& path, int error_number) {
    fail(TIMBRE_ERROR_IO, "Cannot write %s: %s", path.c_str(), std::strerror(error_number != 0 ? error_number : EIO));
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name the rename must replace: `path` with every symbolic link at its
// end followed (the target need not exist yet, as for open(2)).
std::string final_name(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) {
            fail_write(path, errno);
        }
        const std::string link(target.data(), static_cast<size_t>(length));
        if (link.empty() || link[0] == '/') {
            current = link;
        } else {
            const std::string folder = folder_of(current);
            current = (folder == "/" ? folder : folder + "/") + link;
        }
    }
    fail_write(path, ELOOP);
}

std::string name_in_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The destination's name as its temporaries begin: the name itself when the
// suffix still fits in one folder entry, else as much of it as fits (cut
// between characters) and a hash of the whole, so that long names that share
// a beginning keep apart.
std::string temporary_stem(const std::string& name) {
    if (name.size() + kTemporarySuffixRoom <= kNameMax) {
        return name;
    }
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const unsigned char byte : name) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    size_t kept = kNameMax - kTemporarySuffixRoom - 1 - 16;
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    return name.substr(0, kept) + "~" + hex;
}

// The writer's process id in `entry` when it is a temporary of `stem`, else 0.
long temporary_writer(const std::string& entry, const std::string& stem) {
    const std::string prefix = stem + kTemporaryMark;
    if (entry.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    const char* digits = entry.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) {
        return 0;
    }
    const char* counter = end + 1;
    std::strtoul(counter, &end, 10);
    return end != counter && *end == '\0' ? pid : 0;
}

// Temporaries of this destination left by a writer that is gone (killed
// before it could remove them) are removed; a live writer's stay.
void remove_stale_temporaries(const std::string& folder, const std::string& stem) {
    struct CloseFolder {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    const std::unique_ptr<DIR, CloseFolder> listing(::opendir(folder.c_str()));
    if (!listing) {
        return; // the temporary's own creation reports what is wrong with the folder
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const long pid = temporary_writer(entry->d_name, stem);
        if (pid == 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        const std::string stale = (folder == "/" ? folder : folder + "/") + entry->d_name;
        if (::unlink(stale.c_str()) == 0) {
            log_line(TIMBRE_LOG_INFO, "[timbre] Removed %s, left by process %ld, which is gone", stale.c_str(), pid);
        }
    }
}

// A new file beside the destination, removed unless it was renamed into place.
class TemporaryFile {
public:
    // `mode`: the permission bits to give it, or -1 for those of a new file.
    TemporaryFile(const std::string& destination, const std::string& reported, int mode) : reported_(reported) {
        static std::atomic<unsigned> counter{0};
        const std::string folder = folder_of(destination);
        const std::string stem = temporary_stem(name_in_folder(destination));
        remove_stale_temporaries(folder, stem);
        const size_t slash = destination.rfind('/');
        const std::string beginning = destination.substr(0, slash == std::string::npos ? 0 : slash + 1) + stem;
        int fd = -1;
        for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
            name_ = beginning + kTemporaryMark + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
            fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd < 0) {
            name_.clear();
            fail_write(reported_, errno);
        }
        if ((mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) || (file_ = ::fdopen(fd, "wb")) == nullptr) {
            const int saved = errno;
            ::close(fd);
            ::unlink(name_.c_str()); // a throwing constructor runs no destructor
            fail_write(reported_, saved);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    std::FILE* file() const { return file_; }

    // Every byte on the disk, then the file closed.
    void finish(bool produced) {
        if (!produced || std::ferror(file_) || std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
            fail_write(reported_, errno);
        }
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) {
            fail_write(reported_, errno);
        }
    }

    void rename_to(const std::string& destination) {
        if (std::rename(name_.c_str(), destination.c_str()) != 0) {
            fail_write(reported_, errno);
        }
        name_.clear();
    }

private:
    std::string reported_;
    std::string name_;
    std::FILE* file_ = nullptr;
};

// Makes the rename itself survive a crash. A folder that cannot be synced
// (EINVAL: the file system does not do it) has nothing more to make durable.
void sync_folder(const std::string& folder, const std::string& reported) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail_write(reported, errno);
    }
    const int synced = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (synced != 0 && saved != EINVAL) {
        fail_write(reported, saved);
    }
}

// Writes through `fd` (owned from here on) what `produce` makes: flushed, and
// on the disk too when `durable` (a regular file, as a named output is).
void write_through(const std::string& path, int fd, bool durable, const std::function<bool(std::FILE*)>& produce) {
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int saved = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        fail_write(path, saved);
    }
    errno = 0;
    const bool produced = produce(file);
    bool written = produced && !std::ferror(file) && std::fflush(file) == 0;
    if (written && durable && ::fsync(fd) != 0 && errno != EINVAL) {
        written = false;
    }
    const int saved = errno;
    if (std::fclose(file) != 0 && written) {
        fail_write(path, errno);
    }
    if (!written) {
        fail_write(path, saved);
    }
}

// An open descriptor takes the bytes where it stands, as a shell's
// redirection means them: a regular file from its current offset (so what
// ">>" or a group of commands wrote before stays), a pipe, a socket or a
// terminal as a stream. Nothing is replaced, so no temporary is involved.
void write_to_descriptor(const std::string& path, int descriptor, const std::function<bool(std::FILE*)>& produce) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        fail_write(path, errno);
    }
    if (S_ISDIR(status.st_mode)) {
        fail_write(path, EISDIR);
    }
    write_through(path, ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0), S_ISREG(status.st_mode), produce);
}

} // namespace

void write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& produce) {
    if (path.empty()) {
        fail_write(path, ENOENT);
    }
    const int descriptor = descriptor_named(path);
    if (descriptor >= 0) {
        write_to_descriptor(path, descriptor, produce);
        return;
    }
    // The kernel follows the links itself: /dev/stdout leads through
    // /proc/self/fd/1 to a pipe that has no name to follow by hand.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode))) {
        // A device or pipe takes the bytes as they come: there is nothing to replace.
        write_through(path, ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY), false, produce);
        return;
    }
    const std::string destination = final_name(path);
    int mode = -1;
    if (::stat(destination.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            fail(TIMBRE_ERROR_IO, "Cannot write %s: it is %s, not a regular file, a character device or a pipe",
                 path.c_str(), file_kind(existing.st_mode));
        }
        mode = static_cast<int>(existing.st_mode & 0777);
    }
    TemporaryFile temporary(destination, path, mode);
    // errno as the producer's failed write left it.
    errno = 0;
    const bool produced = produce(temporary.file());
    temporary.finish(produced);
    temporary.rename_to(destination);
    sync_folder(folder_of(destination), path);
}

} // namespace timbre
