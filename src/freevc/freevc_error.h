// The voice-conversion unit's per-thread failure text.
#pragma once

namespace timbre::freevc {

// Formats, stores and logs one failure of the unit ("[freevc] ERROR: ...").
// Nothing empties the text: it stays until the thread's next failure.
void set_freevc_error(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace timbre::freevc
