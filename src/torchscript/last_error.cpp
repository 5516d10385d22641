/*
 * Routes the runner's error calls to the per-unit store: set_error formats into a fixed buffer,
 * cutting longer text short, and records it with the status TIMBRE_ERROR_INTERNAL.
 */
#include "torchscript/last_error.h"

#include <cstdarg>
#include <cstdio>

#include "base/status.h"
#include "timbre.h"

namespace timbre {

void clear_error() noexcept { clear_unit_error(Unit::runner); }

void set_error(const char* format, ...) noexcept {
    char text[kErrorTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    record_failure(Unit::runner, TIMBRE_ERROR_INTERNAL, text);
}

} // namespace timbre

extern "C" const char* torch_get_last_error(void) noexcept { return timbre::unit_error(timbre::Unit::runner); }
