// Up-front checks of the files a command is given, so that a mistyped path
// fails at once with a plain message instead of after a long model load.
#pragma once

#include <cstdio>
#include <string>

namespace timbre::cli {

// True when `path` names a regular file this process can open for reading;
// otherwise false with `error` saying "<what> 'path': <reason>".
bool check_readable_file(const std::string& path, const std::string& what, std::string& error);

// True when `path` can take the output: a device or pipe, or a regular file
// (or a link to one, or nothing yet) in a folder that exists and that this
// process may create files in; otherwise false with `error` saying why.
bool check_output_folder(const std::string& path, const std::string& what, std::string& error);

// True when the output goes to a stream (a device such as /dev/stdout, a
// pipe) rather than to a regular file: it is written straight through and
// cannot be read back.
bool output_is_stream(const std::string& path);

// Where a command's own summary line goes: stdout, unless the output itself
// is a stream, which the summary must not get mixed into.
std::FILE* summary_stream(const std::string& output);

} // namespace timbre::cli
