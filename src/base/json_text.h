// Text that is safe inside a JSON string literal.
#pragma once

#include <string>
#include <string_view>

namespace timbre {

// Appends `text` to `out` as the content of a JSON string (without the quotes):
// quote and backslash get a backslash, control characters their short escape
// or \u00XX, and every byte that is not part of well-formed UTF-8 becomes
// \ufffd, so the result is valid JSON whatever bytes a path or name holds.
void append_json_string_content(std::string& out, std::string_view text);

} // namespace timbre
