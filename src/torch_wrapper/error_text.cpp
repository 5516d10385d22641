#include "torch_wrapper/error_text.h"

#include <cstdio>

namespace timbre {

void store_error(std::string& slot, const char* tag, const char* format, va_list args) noexcept {
    char text[kErrorTextBytes];
    std::vsnprintf(text, sizeof text, format, args);
    try {
        slot.assign(text);
    } catch (...) {
        slot.clear(); // out of memory: the line below still tells the story
    }
    std::fprintf(stderr, "%s ERROR: %s\n", tag, text);
}

} // namespace timbre
