// "--threads N" of the commands that run a network: the library's thread
// count, set before any model is loaded.
#pragma once

#include <string>

#include "command.h"

namespace timbre::cli {

constexpr const char* kThreadsOption = "--threads";

// Sets the library's thread count from --threads when it is given (0: the
// library's default). Returns 0 to go on; else the exit status to end with:
// 2 (usage) for a value that is not a non-negative integer, 1 when the
// library refuses it.
int apply_thread_option(const Command& command, const ParsedArgs& parsed);

// The library's count in force for the commands' reports: "1 thread", "6 threads".
std::string thread_count_text();

} // namespace timbre::cli
