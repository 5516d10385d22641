/*
 * Checks paths before a command does its real work, by asking the file system about them and
 * leaving file contents alone. The checks return false with a full sentence in error, so a caller
 * can chain them with || and print whichever failed first. Files are told apart by what stat
 * reports after following links, so a link is judged by what it leads to. The last two functions
 * sort outputs into streams and regular files, to decide where a summary goes.
 */
#include "file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace timbre::cli {

namespace {

// Returns string literals, so the result needs no freeing and stays valid.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO (a named pipe)";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

bool check_readable_file(const std::string& path, const std::string& what, std::string& error) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code) {
        error = "cannot read " + what + " '" + path + "': " + code.message();
        return false;
    }
    // Needs its own test because open() with O_RDONLY succeeds on a directory; the failure would
    // only come with the first read.
    if (std::filesystem::is_directory(status)) {
        error = "cannot read " + what + " '" + path + "': it is a directory";
        return false;
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for its writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + what + " '" + path + "': " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// The general check runs first, so a missing file or a directory gets its message from there. What
// is left to refuse here are things that open but are not regular files.
bool check_model_file(const std::string& path, const std::string& what, std::string& error) {
    if (!check_readable_file(path, what, error)) {
        return false;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = "cannot read " + what + " '" + path + "': it is " + kind_of(status.st_mode) +
                ", not a regular file";
        return false;
    }
    return true;
}

bool check_output_is_no_input(const std::string& output, const std::vector<std::string>& inputs,
                              std::string& error) {
    // stat follows links, so a symbolic link to a recording is seen as that recording. A hard link
    // shares its inode and is caught as well.
    struct stat written {};
    if (::stat(output.c_str(), &written) != 0 || !S_ISREG(written.st_mode)) {
        return true; // nothing there yet, or a stream: no recording to replace
    }
    for (const std::string& input : inputs) {
        struct stat read {};
        // Inode numbers are unique only within one device, so both have to agree. "-" is skipped
        // because it means standard input even if a file of that name exists, and an input that
        // cannot be found matches nothing.
        if (input != "-" && ::stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev &&
            read.st_ino == written.st_ino) {
            error = "the output '" + output + "' is the input '" + input +
                    "' (the same file): it would replace the recording it is made from";
            return false;
        }
    }
    return true;
}

bool check_output_folder(const std::string& path, const std::string& what, std::string& error) {
    const std::string refused = "cannot write " + what + " '" + path + "': ";
    if (path.empty()) {
        error = "cannot write " + what + ": the path is empty";
        return false;
    }
    struct stat existing {};
    // A failed stat is no error at this point: the output usually does not exist yet, and the
    // folder checks below decide.
    if (::stat(path.c_str(), &existing) == 0) {
        // A device or pipe is written straight through.
        if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) {
            return true;
        }
        if (S_ISDIR(existing.st_mode)) {
            error = refused + "it is a directory";
            return false;
        }
        if (!S_ISREG(existing.st_mode)) {
            error = refused + "it is not a regular file, a character device or a pipe";
            return false;
        }
    }
    // The new file is made beside the file a link leads to, and renamed over it.
    std::error_code code;
    // Resolves links and accepts a last part that does not exist yet. If out.npy links to
    // /data/a.npy, the folder to be checked is /data and not the one holding the link.
    std::filesystem::path destination = std::filesystem::weakly_canonical(path, code);
    if (code) {
        destination = path;
    }
    std::filesystem::path folder = destination.parent_path();
    // A bare name such as "out.npy" may have no parent part, which means the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    if (!std::filesystem::is_directory(folder, code)) {
        error = refused + "no folder '" + folder.string() + "'";
        return false;
    }
    // Creating or renaming an entry takes both write and search permission on the folder; the mode
    // of an existing output file does not matter for that.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = refused + "folder '" + folder.string() + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// A path that does not exist or cannot be examined counts as no stream, so summary_stream then
// picks stdout.
bool output_is_stream(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return !error && (status.type() == std::filesystem::file_type::character ||
                      status.type() == std::filesystem::file_type::fifo);
}

std::FILE* summary_stream(const std::string& output) { return output_is_stream(output) ? stderr : stdout; }

} // namespace timbre::cli
