// What a model file filled of its network's parameters, and the refusal of
// one that left some unfilled.
#pragma once

#include <string>
#include <vector>

namespace timbre {

struct FillReport {
    // Unfilled parameters named in a report and its refusal, in the network's order.
    static constexpr size_t kNamesKept = 5;

    int filled = 0;
    int unfilled = 0;
    std::vector<std::string> first_unfilled; // "<name> (<reason>)"

    int total() const { return filled + unfilled; }
    bool complete() const { return unfilled == 0; }
    void add_filled() { ++filled; }
    void add_unfilled(const std::string& name, const std::string& reason);
};

// Throws TIMBRE_ERROR_MODEL "<what> is incomplete: it fills F of the
// network's T parameters; not filled: <first names with reasons> (and N
// more)" unless every parameter was filled.
void require_complete(const FillReport& report, const std::string& what);

} // namespace timbre
