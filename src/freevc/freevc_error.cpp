/*
 * Keeps one failure text per thread: the setter stores into it and the C getter reads it, so a
 * thread sees only its own failures.
 */
#include "freevc/freevc_error.h"

#include <cstdarg>
#include <string>

#include "timbre.h"
#include "base/error_text.h"

namespace timbre::freevc {
namespace {
thread_local std::string g_freevc_error;
}

void set_freevc_error(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    store_error(g_freevc_error, "[freevc]", format, args);
    va_end(args);
}

} // namespace timbre::freevc

extern "C" const char* freevc_get_last_error(void) noexcept {
    return timbre::error_or_null(timbre::freevc::g_freevc_error);
}
