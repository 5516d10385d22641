/*
 * Doubles the coupling layer index in parameter names under "flow.flows." and returns other names
 * unchanged: flow.flows.3.pre.weight becomes flow.flows.6.pre.weight, and layers 0 to 3 map to 0,
 * 2, 4 and 6.
 */
#include "freevc_network/freevc_key_map.h"

#include <cstdint>
#include <stdexcept>

#include "base/status.h"

namespace timbre::freevc {

std::string freevc_key_map(const std::string& name) {
    static const std::string kFlowPrefix = "flow.flows.";
    if (name.compare(0, kFlowPrefix.size(), kFlowPrefix) != 0) {
        return name;
    }
    const std::size_t dot = name.find('.', kFlowPrefix.size());
    // With no dot after the index, the name is not that of a parameter inside a layer and is left
    // as it is.
    if (dot == std::string::npos) {
        return name;
    }
    const std::string digits = name.substr(kFlowPrefix.size(), dot - kFlowPrefix.size());
    int index = 0;
    try {
        index = std::stoi(digits);
    } catch (const std::logic_error&) { // no number, or not a 32-bit one
        fail(TIMBRE_ERROR_INTERNAL, "Parameter %s: coupling layer index \"%s\" is not a 32-bit number", name.c_str(),
             digits.c_str());
    }
    // Doubled as a 32-bit integer, wrapping rather than overflowing.
    const auto doubled = static_cast<int32_t>(static_cast<uint32_t>(index) * 2u);
    return kFlowPrefix + std::to_string(doubled) + name.substr(dot);
}

} // namespace timbre::freevc
