// "-" as a file name: standard input for an input, standard output for an output.
#pragma once

#include <cstdio>
#include <string>

namespace timbre::cli {

inline bool is_standard_stream(const std::string& path) { return path == "-"; }

// The name for messages: "standard input" / "standard output" for "-", else the path.
std::string input_name(const std::string& path);
std::string output_name(const std::string& path);

// The path the library reads `path` from: /dev/stdin for "-".
std::string input_path(const std::string& path);

// The path the library writes `path` to: /dev/stdout for "-", which it
// writes straight through.
std::string output_path(const std::string& path);

// Where a command's own report goes when it writes `output`: stderr when the
// output is standard output or another stream, which the report must not get
// mixed into; else stdout.
std::FILE* report_stream(const std::string& output);

} // namespace timbre::cli
