/*
 * Uses the library's text only when its status is a failure and the text non-null.
 */
#include "library_failure.h"

#include "timbre.h"

namespace timbre::cli {

std::string library_failure(const std::string& fallback) {
    const char* text = timbre_last_error();
    return timbre_last_status() != TIMBRE_OK && text != nullptr ? text : fallback;
}

} // namespace timbre::cli
