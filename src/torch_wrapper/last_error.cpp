/*
 * Keeps the last failure text in a thread-local string, so one thread's error neither overwrites
 * nor shows up in another's; store_error does the formatting and the logging.
 */
#include "torch_wrapper/last_error.h"

#include "timbre.h"
#include "torch_wrapper/error_text.h"

namespace timbre {
namespace {
thread_local std::string g_last_error;
}

void clear_error() noexcept { g_last_error.clear(); }

void set_error(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    store_error(g_last_error, "[torch_wrapper]", format, args);
    va_end(args);
}

} // namespace timbre

extern "C" const char* torch_get_last_error(void) noexcept { return timbre::error_or_null(timbre::g_last_error); }
