// Scanner of the manifest text. It works on quotes, colons and braces only and
// is not a general JSON parser: the manifest must be one object of tensor
// names, each mapped to a flat object of its fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timbre::manifest {

// One entry as written in the text, before any check. The offset keeps its
// full 64-bit value so that out-of-range offsets can be told apart.
struct ScannedEntry {
    std::string name;
    std::string storage_key;
    int64_t offset = 0;
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
    int64_t numel = 0;
};

// The value after the first `"key"` and its colon: blanks, an optional sign
// and the digits up to the first other character. 0 when the key or the colon
// is missing. Throws timbre::Error (TIMBRE_ERROR_FORMAT, naming the key and
// what was found) when no digit follows or the number exceeds 64 bits.
int64_t json_int_value(const std::string& text, const std::string& key);

// The integers in the first [...] after `"key"`, one per comma-separated piece
// that holds a digit or minus sign, read from there as json_int_value reads.
// Empty when the key or a bracket is missing. Throws like json_int_value.
std::vector<int64_t> json_int_array(const std::string& text, const std::string& key);

// The text inside the first pair of quotes after `"key"` and its colon; runs to
// the end of `text` if the closing quote is missing. Empty when the key, the
// colon or the opening quote is missing.
std::string json_string_value(const std::string& text, const std::string& key);

// Every entry of the manifest text in the order written, duplicates included.
// Throws like json_int_value, naming the entry.
std::vector<ScannedEntry> scan_manifest(const std::string& text);

} // namespace timbre::manifest
