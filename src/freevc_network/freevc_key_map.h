// Name mapping from the network's parameters to the weights manifest.
#pragma once

#include <string>

namespace timbre::freevc {

// The manifest numbers the flow's coupling layers 0, 2, 4, 6 (the flips in
// between carry no weights), the network 0 to 3: "flow.flows.<i>.<rest>" maps
// to "flow.flows.<2i>.<rest>"; every other name maps to itself. The index is
// read as a decimal number after any blanks, up to its first non-digit; one
// without digits or beyond 32 bits throws INTERNAL (the network names its own
// parameters).
std::string freevc_key_map(const std::string& name);

} // namespace timbre::freevc
