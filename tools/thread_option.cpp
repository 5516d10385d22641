/*
 * Applies --threads to the library and words the count in force for reports.
 */
#include "thread_option.h"

#include <cstdint>

#include "timbre.h"

namespace timbre::cli {

int apply_thread_option(const Command& command, const ParsedArgs& parsed) {
    if (!parsed.has(kThreadsOption)) {
        return 0;
    }
    const std::string text = parsed.value(kThreadsOption);
    // At most 9 digits: every such count fits the library's 32-bit argument.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return usage_error(command, std::string(kThreadsOption) + " takes a non-negative integer, not '" + text + "'");
    }
    // stol cannot throw here, because the text is one to nine digits: "007" gives 7, and the
    // largest value is 999999999.
    if (timbre_set_num_threads(static_cast<int32_t>(std::stol(text))) != 0) {
        const char* reason = torch_get_last_error();
        return fail("cannot use " + text + " threads: " + (reason != nullptr ? reason : "refused"));
    }
    return 0;
}

std::string thread_count_text() {
    // Asked of the library and not taken from the option, which may be absent or 0.
    const int32_t count = timbre_get_num_threads();
    return std::to_string(count) + (count == 1 ? " thread" : " threads");
}

} // namespace timbre::cli
