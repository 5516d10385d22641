// Up-front checks of the files a command is given, so that a mistyped path
// fails at once with a plain message instead of after a long model load.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace timbre::cli {

// True when `path` names a file this process can open for reading (a pipe
// or device too; opening it does not wait for a writer); otherwise false with
// `error` saying "cannot read <what> 'path': <reason>".
bool check_readable_file(const std::string& path, const std::string& what, std::string& error);

// check_readable_file for a model: a FIFO, device or socket is refused too,
// since a model is read with seeks and would wait for a writer.
bool check_model_file(const std::string& path, const std::string& what, std::string& error);

// True unless `output` is one of `inputs` (the same device and inode, through
// any path or link; "-" is none of them); else false with `error` naming both.
bool check_output_is_no_input(const std::string& output, const std::vector<std::string>& inputs,
                              std::string& error);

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
