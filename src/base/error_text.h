// Per-thread failure texts of the library's units, and the one boundary guard
// that every exported function runs its body in.
#pragma once

#include <cstdarg>
#include <string>
#include <utility>

#include <c10/util/Exception.h>

#include "base/status.h"

namespace timbre {

// Formats one failure message (cut to kErrorTextBytes - 1 characters), stores
// it in `slot` and writes "<tag> ERROR: <text>\n" to stderr. Never throws.
void store_error(std::string& slot, const char* tag, const char* format, va_list args) noexcept;

// NULL for an empty slot, else its text.
inline const char* error_or_null(const std::string& slot) noexcept {
    return slot.empty() ? nullptr : slot.c_str();
}

// Runs `body` and returns its result; any exception becomes one call of
// `report` with the exception's message (a framework error without its C++
// call trace) and the `failure` result. `report` must not throw.
template <typename Result, typename Report, typename Body>
Result guarded(Result failure, Report&& report, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const c10::Error& e) {
        report(e.what_without_backtrace());
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
    return failure;
}

// The same for bodies without a result.
template <typename Report, typename Body>
void guarded_void(Report&& report, Body&& body) noexcept {
    guarded(0, std::forward<Report>(report), [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

// A report that drops the message, for calls whose failure says nothing.
inline void ignore_error(const char*) noexcept {}

} // namespace timbre
