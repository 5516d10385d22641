// The library's one failure type, and each thread's outcome of its last
// exported call.
#pragma once

#include <stdexcept>
#include <string>

#include "timbre.h"

namespace timbre {

// Longest stored failure text, in bytes including the terminating NUL.
constexpr std::size_t kErrorTextBytes = 2048;

// What every internal interface throws: a message in the user's terms (which
// file, which entry, expected and found) and the status the boundary reports.
class Error : public std::runtime_error {
public:
    Error(TimbreStatus status, const std::string& message) : std::runtime_error(message), status_(status) {}
    TimbreStatus status() const noexcept { return status_; }

private:
    TimbreStatus status_;
};

// Throws an Error with a printf-formatted message.
[[noreturn]] void fail(TimbreStatus status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The units that face the host; each tags its log lines, and the runner, WavLM
// and voice-conversion units keep their own per-thread texts beside the
// shared one.
enum class Unit { library, runner, audio, manifest, wavlm, freevc };

// "[torch_wrapper]", "[audio_io]", ... as the unit's log lines begin.
const char* unit_tag(Unit unit) noexcept;

// Empties the unit's own text (the runner's calls do, on entry).
void clear_unit_error(Unit unit) noexcept;

// Ends an exported call: TIMBRE_OK and no text.
void record_success() noexcept;

// Ends an exported call with a failure: stores status and text (also in the
// unit's own text) and logs "<tag> ERROR: <text>".
void record_failure(Unit unit, TimbreStatus status, const char* text) noexcept;

// The unit's own text on this thread, or NULL.
const char* unit_error(Unit unit) noexcept;

// This thread's last outcome: its status, and its text or NULL.
TimbreStatus last_status() noexcept;
const char* last_error() noexcept;

} // namespace timbre
