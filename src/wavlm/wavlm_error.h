// The WavLM unit's per-thread failure text.
#pragma once

namespace timbre::wavlm {

// Formats, stores and logs one failure ("[wavlm] ERROR: ..."). Nothing
// empties the text: it stays until the thread's next failure.
void set_wavlm_error(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace timbre::wavlm
