/*
 * Keeps one failure text per thread: set_wavlm_error formats and stores it, and
 * wavlm_get_last_error, called on that same thread, hands it out.
 */
#include "wavlm/wavlm_error.h"

#include <string>

#include "timbre.h"
#include "base/error_text.h"

namespace timbre::wavlm {
namespace {
thread_local std::string g_wavlm_error;
}

void set_wavlm_error(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    store_error(g_wavlm_error, "[wavlm]", format, args);
    va_end(args);
}

} // namespace timbre::wavlm

extern "C" const char* wavlm_get_last_error(void) noexcept {
    return timbre::error_or_null(timbre::wavlm::g_wavlm_error);
}
