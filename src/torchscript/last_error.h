// The TorchScript runner's per-thread failure text.
#pragma once

namespace timbre {

// Empties the calling thread's runner text (on entry of each runner call).
void clear_error() noexcept;

// Formats, stores and logs one runner failure ("[torch_wrapper] ERROR: ...").
void set_error(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace timbre
