#include "standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "file_checks.h"

namespace timbre::cli {

std::string input_name(const std::string& path) { return is_standard_stream(path) ? "standard input" : path; }

std::string output_name(const std::string& path) { return is_standard_stream(path) ? "standard output" : path; }

std::string input_path(const std::string& path) { return is_standard_stream(path) ? "/dev/stdin" : path; }

std::string output_path(const std::string& path) { return is_standard_stream(path) ? "/dev/stdout" : path; }

std::FILE* report_stream(const std::string& output) {
    return is_standard_stream(output) ? stderr : summary_stream(output);
}

bool spool_standard_input(std::string& spooled, std::string& error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "timbre-stdin-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = std::string("cannot keep standard input in a temporary file: ") + std::strerror(errno);
        return false;
    }
    spooled = name.data();
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ssize_t written = got < 0 ? -1 : 0;
        while (written >= 0 && written < got) {
            const ssize_t step = ::write(fd, buffer.data() + written, static_cast<size_t>(got - written));
            written = step < 0 ? -1 : written + step;
        }
        if (written < 0) {
            error = std::string(got < 0 ? "cannot read standard input: " : "cannot keep standard input: ") +
                    std::strerror(errno);
            ::close(fd);
            std::remove(spooled.c_str());
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace timbre::cli
