// The library's account of the call that just failed on this thread.
#pragma once

#include <string>

namespace timbre::cli {

// The thread's last failure text (whichever unit failed, it names the cause),
// or `fallback` when the library gave none.
std::string library_failure(const std::string& fallback);

} // namespace timbre::cli
