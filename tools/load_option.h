// "--allow-incomplete" of the commands that load a network: without it, a
// model that does not fill every parameter of its network is refused.
#pragma once

#include <string>

#include "command.h"
#include "timbre.h"

namespace timbre::cli {

inline constexpr const char* kAllowIncompleteOption = "--allow-incomplete";

// The loaders' options for the command line: the device of --cuda, strict
// unless --allow-incomplete is given.
TimbreLoadOptions load_options(const ParsedArgs& parsed);

} // namespace timbre::cli
