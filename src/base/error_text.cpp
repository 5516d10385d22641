#include "base/error_text.h"

#include <cstdio>

#include "base/log.h"

namespace timbre {

void store_error(std::string& slot, const char* tag, const char* format, va_list args) noexcept {
    char text[kErrorTextBytes];
    std::vsnprintf(text, sizeof text, format, args);
    try {
        slot.assign(text);
    } catch (...) {
        slot.clear(); // out of memory: the line below still tells the story
    }
    log_line(TIMBRE_LOG_ERROR, "%s ERROR: %s", tag, text);
}

} // namespace timbre
