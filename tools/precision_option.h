// "--precision float32|bfloat16" of the commands that run a network, with
// "--cuda" the load options they hand to the library's loaders.
#pragma once

#include <string>

#include "command.h"
#include "timbre.h"

namespace timbre::cli {

inline const std::string kPrecisionOption = "--precision";

// Fills `options` from --cuda and --precision (float32 when not given).
// Returns 0 to go on, or 2 (usage) for a precision other than float32 or
// bfloat16. A CPU that cannot run bfloat16 is the loader's to refuse.
int load_options_from(const Command& command, const ParsedArgs& parsed, TimbreLoadOptions& options);

} // namespace timbre::cli
