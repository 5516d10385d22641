#include "file_checks.h"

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
    if (std::filesystem::is_directory(status)) {
        error = "cannot read " + what + " '" + path + "': it is a directory";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read " + what + " '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

bool check_output_folder(const std::string& path, const std::string& what, std::string& error) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        error = "cannot write " + what + " '" + path + "': it is a directory";
        return false;
    }
    if (!parent.empty() && !std::filesystem::is_directory(parent, code)) {
        error = "cannot write " + what + " '" + path + "': no folder '" + parent.string() + "'";
        return false;
    }
    return true;
}

bool output_is_stream(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return !error && (status.type() == std::filesystem::file_type::character ||
                      status.type() == std::filesystem::file_type::fifo);
}

std::FILE* summary_stream(const std::string& output) { return output_is_stream(output) ? stderr : stdout; }

} // namespace timbre::cli
