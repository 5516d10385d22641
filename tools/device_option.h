// "--cuda" of the commands that run a network.
#pragma once

#include "command.h"

namespace timbre::cli {

// 0 to go on; 1 after a message when --cuda is given on a machine without a
// usable CUDA device. The tool refuses there rather than run on the CPU that
// the user did not ask for (the library's loaders fall back with a warning).
int check_cuda_option(const ParsedArgs& parsed);

// The loaders' CUDA flag for the options given.
inline int cuda_flag(const ParsedArgs& parsed) { return parsed.has("--cuda") ? 1 : 0; }

} // namespace timbre::cli
