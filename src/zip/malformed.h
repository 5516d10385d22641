// The zip reader's one kind of refusal.
#pragma once

#include <string>

namespace timbre::zip {

// Throws TIMBRE_ERROR_FORMAT "<path>: malformed zip archive: <what>", with
// `what` printf-formatted.
[[noreturn]] void malformed(const std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace timbre::zip
