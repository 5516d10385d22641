/*
 * Counts every unfilled parameter but keeps text for only the first few, so the refusal stays
 * short however many are missing.
 */
#include "base/fill_report.h"

#include "base/status.h"

namespace timbre {

void FillReport::add_unfilled(const std::string& name, const std::string& reason) {
    ++unfilled;
    if (first_unfilled.size() < kNamesKept) {
        first_unfilled.push_back(name + " (" + reason + ")");
    }
}

void require_complete(const FillReport& report, const std::string& what) {
    if (report.complete()) {
        return;
    }
    std::string names;
    for (const std::string& name : report.first_unfilled) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // The count beyond the kept names: with 8 unfilled and 5 names kept, the text ends in "and 3
    // more"; with 5 or fewer, nothing is added.
    const int more = report.unfilled - static_cast<int>(report.first_unfilled.size());
    if (more > 0) {
        names += " and " + std::to_string(more) + " more";
    }
    fail(TIMBRE_ERROR_MODEL, "%s is incomplete: it fills %d of the network's %d parameters; not filled: %s",
         what.c_str(), report.filled, report.total(), names.c_str());
}

} // namespace timbre
