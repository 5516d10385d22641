// The line written when something unforeseen (an exception) reaches the
// boundary of the WAV unit, which keeps no error text of its own.
#pragma once

#include <cstdio>

namespace timbre::audio_io {

inline void report_unexpected(const char* message) noexcept {
    std::fprintf(stderr, "[audio_io] %s\n", message);
}

} // namespace timbre::audio_io
