/*
 * Formats the reason into a fixed buffer, cutting it if too long, and throws it behind the path as
 * a format error.
 */
#include "zip/malformed.h"

#include <cstdarg>
#include <cstdio>

#include "base/status.h"

namespace timbre::zip {

void malformed(const std::string& path, const char* format, ...) {
    char what[kErrorTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    throw Error(TIMBRE_ERROR_FORMAT, path + ": malformed zip archive: " + what);
}

} // namespace timbre::zip
