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

} // namespace timbre::cli
