// Text that is safe inside a JSON string literal.
#pragma once

#include <string>
#include <string_view>

namespace timbre {

// Length of the well-formed UTF-8 sequence that starts at text[at] (a lead
// byte of 0x80 or more), or 0 when the bytes there are not one. Overlong
// forms, surrogates and values above U+10FFFF are refused.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Appends `text` to `out` as the content of a JSON string (without the quotes):
// quote and backslash get a backslash, control characters their short escape
// or \u00XX, and every byte that is not part of well-formed UTF-8 becomes
// \ufffd, so the result is valid JSON whatever bytes a path or name holds.
void append_json_string_content(std::string& out, std::string_view text);

} // namespace timbre
