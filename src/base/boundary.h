// The guard that every exported function runs its body in: nothing crosses
// the C boundary but a result and the thread's recorded outcome.
#pragma once

#include <new>
#include <utility>

#include <c10/util/Exception.h>

#include "base/status.h"

namespace timbre {

// Runs `body` for an exported function of `unit` and returns its result,
// recording success; any exception becomes the `failure` result with its
// status and text recorded (a framework error without its C++ call trace).
// Bodies report every failure by throwing.
template <typename Result, typename Body>
Result api_call(Unit unit, Result failure, Body&& body) noexcept {
    try {
        Result result = std::forward<Body>(body)();
        record_success();
        return result;
    } catch (const Error& e) {
        record_failure(unit, e.status(), e.what());
    } catch (const std::bad_alloc&) {
        record_failure(unit, TIMBRE_ERROR_OUT_OF_MEMORY, "out of memory");
    } catch (const c10::Error& e) {
        record_failure(unit, TIMBRE_ERROR_INTERNAL, e.what_without_backtrace());
    } catch (const std::exception& e) {
        record_failure(unit, TIMBRE_ERROR_INTERNAL, e.what());
    } catch (...) {
        record_failure(unit, TIMBRE_ERROR_INTERNAL, "unknown exception");
    }
    return failure;
}

// The same for bodies without a result.
template <typename Body>
void api_call_void(Unit unit, Body&& body) noexcept {
    api_call(unit, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

} // namespace timbre
