/*
 * Translates the file name '-' into a device path for the library or a phrase for messages, and
 * returns other names unchanged. Commands can thus keep the user's own argument and convert it
 * only where it is used.
 */
#include "standard_streams.h"

#include <cstdio>

#include "file_checks.h"

namespace timbre::cli {

std::string input_name(const std::string& path) { return is_standard_stream(path) ? "standard input" : path; }

std::string output_name(const std::string& path) { return is_standard_stream(path) ? "standard output" : path; }

std::string input_path(const std::string& path) { return is_standard_stream(path) ? "/dev/stdin" : path; }

std::string output_path(const std::string& path) { return is_standard_stream(path) ? "/dev/stdout" : path; }

std::FILE* report_stream(const std::string& output) {
    return is_standard_stream(output) ? stderr : summary_stream(output);
}

} // namespace timbre::cli
