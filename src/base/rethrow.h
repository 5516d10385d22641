// Turning what an inner call throws into an Error in the caller's terms.
#pragma once

#include <new>
#include <string>
#include <utility>

#include <c10/util/Exception.h>

#include "base/status.h"

namespace timbre {

// Runs `body`; an Error or std::bad_alloc passes unchanged, any other
// exception becomes an Error of `status` with the text "<what> failed: <its
// message>" (a framework error without its C++ call trace). For network
// computations, whose failures are the framework's.
template <typename Body>
auto network_call(TimbreStatus status, const char* what, Body&& body) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const c10::Error& e) {
        fail(status, "%s failed: %s", what, e.what_without_backtrace());
    } catch (const std::exception& e) {
        fail(status, "%s failed: %s", what, e.what());
    }
}

// Runs `body`; an Error it throws comes back with `prefix` before its text
// and its status kept, e.g. "Failed to read source: " + the reader's text.
template <typename Body>
auto with_prefix(const char* prefix, Body&& body) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Error& e) {
        throw Error(e.status(), prefix + std::string(e.what()));
    }
}

} // namespace timbre
