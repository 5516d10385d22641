// The one log sink: every unit's progress, warning and failure lines go
// through it, to stderr or to the host's callback.
#pragma once

#include <cstdint>

#include "timbre.h"

namespace timbre {

// Formats one line (no newline) and hands it to the sink when `level` passes.
void log_line(int32_t level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// True when a line of `level` would pass: lets costly lines (tensor
// statistics) skip their computation.
bool log_enabled(int32_t level) noexcept;

void set_log_sink(TimbreLogCallback callback, void* user_data) noexcept;
void set_log_level(int32_t level) noexcept;

} // namespace timbre
