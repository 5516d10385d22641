/*
 * Carries a failure from the place that detects it to the text a host can ask for. Inner code
 * throws through fail(); record_failure() stores status and text in a thread-local record and logs
 * them, and record_success() resets the shared pair. A query therefore sees only its own thread's
 * calls, and a returned pointer holds only until that text changes or the thread ends.
 */
#include "base/status.h"

#include <cstdarg>
#include <cstdio>

#include "base/log.h"

namespace timbre {
namespace {

struct Outcome {
    TimbreStatus status = TIMBRE_OK;
    std::string text;
    std::string runner_text;
    std::string wavlm_text;
    std::string freevc_text;
};

thread_local Outcome g_outcome;

std::string* own_text(Unit unit) noexcept {
    switch (unit) {
    case Unit::runner:
        return &g_outcome.runner_text;
    case Unit::wavlm:
        return &g_outcome.wavlm_text;
    case Unit::freevc:
        return &g_outcome.freevc_text;
    default:
        return nullptr;
    }
}

void assign(std::string& slot, const char* text) noexcept {
    try {
        slot.assign(text);
    } catch (...) {
        slot.clear(); // out of memory: the log line still tells the story
    }
}

} // namespace

void fail(TimbreStatus status, const char* format, ...) {
    // A longer message is cut to 2047 bytes plus the NUL, not refused.
    char text[kErrorTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw Error(status, text);
}

const char* unit_tag(Unit unit) noexcept {
    switch (unit) {
    case Unit::library:
        return "[timbre]";
    case Unit::runner:
        return "[torch_wrapper]";
    case Unit::audio:
        return "[audio_io]";
    case Unit::manifest:
        return "[manifest]";
    case Unit::wavlm:
        return "[wavlm]";
    case Unit::freevc:
        return "[freevc]";
    }
    return "[timbre]";
}

void clear_unit_error(Unit unit) noexcept {
    if (std::string* own = own_text(unit)) {
        own->clear();
    }
}

// The units' own texts stay; only clear_unit_error() or a new failure of that unit changes them.
void record_success() noexcept {
    g_outcome.status = TIMBRE_OK;
    g_outcome.text.clear();
}

void record_failure(Unit unit, TimbreStatus status, const char* text) noexcept {
    // Copied before any slot is written, so `text` may itself point into the stored outcome.
    char cut[kErrorTextBytes];
    std::snprintf(cut, sizeof cut, "%s", text);
    // A failure recorded with TIMBRE_OK must not read as a success.
    g_outcome.status = status == TIMBRE_OK ? TIMBRE_ERROR_INTERNAL : status;
    assign(g_outcome.text, cut);
    if (std::string* own = own_text(unit)) {
        assign(*own, cut);
    }
    log_line(TIMBRE_LOG_ERROR, "%s ERROR: %s", unit_tag(unit), cut);
}

const char* unit_error(Unit unit) noexcept {
    const std::string* own = own_text(unit);
    return own == nullptr || own->empty() ? nullptr : own->c_str();
}

TimbreStatus last_status() noexcept { return g_outcome.status; }

const char* last_error() noexcept { return g_outcome.text.empty() ? nullptr : g_outcome.text.c_str(); }

} // namespace timbre
