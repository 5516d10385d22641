/*
 * Tests paths before the expensive work starts, and tells which outputs are devices or pipes. The
 * two checks return false with a full message in `error` and change nothing on disk. They describe
 * the moment of the call, so the later read or write can still fail and has to be checked itself.
 */
#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace timbre::cli {

bool check_readable_file(const std::string& path, const std::string& what, std::string& error) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code) {
        error = "cannot read " + what + " '" + path + "': " + code.message();
        return false;
    }
    // Needed on its own because opening a directory for reading can succeed on Linux.
    if (std::filesystem::is_directory(status)) {
        error = "cannot read " + what + " '" + path + "': it is a directory";
        return false;
    }
    // Opening is the real test of permission; the file is closed again unread.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read " + what + " '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

bool check_output_folder(const std::string& path, const std::string& what, std::string& error) {
    const std::string refused = "cannot write " + what + " '" + path + "': ";
    struct stat existing {};
    // A failing stat is no error here: the output usually does not exist yet, and the folder
    // checks below then decide.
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
    std::filesystem::path destination = std::filesystem::weakly_canonical(path, code);
    if (code) {
        destination = path;
    }
    std::filesystem::path folder = destination.parent_path();
    // A bare name such as "out.wav" may have no folder part, which means the current directory.
    if (folder.empty()) {
        folder = ".";
    }
    if (!std::filesystem::is_directory(folder, code)) {
        error = refused + "no folder '" + folder.string() + "'";
        return false;
    }
    // Making and renaming a file takes both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = refused + "folder '" + folder.string() + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// Follows links, and answers false for a path that does not exist or cannot be examined.
bool output_is_stream(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return !error && (status.type() == std::filesystem::file_type::character ||
                      status.type() == std::filesystem::file_type::fifo);
}

// Keeps messages out of the data when the output may itself be standard output, as with
// /dev/stdout in a pipeline.
std::FILE* summary_stream(const std::string& output) { return output_is_stream(output) ? stderr : stdout; }

} // namespace timbre::cli
