/*
 * Picks tensor entries out of the manifest text by searching for quotes, colons and braces instead
 * of parsing the JSON in full. scan_manifest() moves forward through the text, takes a quoted
 * string followed by a colon and an opening brace as an entry name, and hands the body to the
 * json_ helpers. The first closing brace ends a body, so entries must not contain nested objects.
 * An absent field yields 0, an empty list or an empty string, whereas a malformed number throws.
 */
#include "manifest/manifest_scanner.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/status.h"

namespace timbre::manifest {
namespace {

constexpr auto npos = std::string::npos;

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

bool only_white_space(const std::string& text, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Names that would be taken for entry fields are never tensor names.
bool names_a_field(const std::string& name) {
    // Matches any part of the name, so "rel_offset" counts as a field as well.
    return name.find("storage_key") != npos || name.find("offset") != npos || name.find("shape") != npos;
}

// First position of `c` at or after `from`, for a scan that only moves
// forward: a found position is reused until the scan passes it, which keeps
// the scan linear on texts with few colons or braces.
class ForwardFinder {
public:
    ForwardFinder(const std::string& text, char c) : text_(text), c_(c) {}
    // Calls must not go backwards. With a match at 40, requests from 10, 25 and 40 return it
    // without a search, and 41 searches again. Once nothing is found, npos is kept for good.
    size_t at_or_after(size_t from) {
        if (!searched_ || (found_ != npos && found_ < from)) {
            found_ = text_.find(c_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    // Held by reference, so the text must outlive the finder.
    const std::string& text_;
    char c_;
    size_t found_ = npos;
    bool searched_ = false;
};

// The text a failed number was read from, for its message: up to the next
// separator, at most 24 characters.
std::string found_text(const std::string& text, size_t at) {
    // Without a separator find_first_of gives npos and the 24-character limit applies. substr
    // shortens an end beyond the text, and a start at the very end gives "nothing".
    const size_t end = std::min(text.find_first_of(",]}\n", at), at + 24);
    const std::string found = text.substr(at, end - at);
    return found.empty() ? "nothing" : "'" + found + "'";
}

// The integer at `at`: blanks, an optional sign and the digits up to the
// first other character.
int64_t integer_at(const std::string& text, size_t at, const std::string& key) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    const size_t begin = at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        ++at;
    }
    const size_t digits = at;
    // The negative range reaches one further than the positive, to 2^63.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    bool beyond = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Tested before multiplying, so magnitude cannot wrap. After 922337203685477580 a digit 7
        // still fits the positive limit, but 8 lowers the bound to 922337203685477579 and sets
        // beyond. The loop then goes on, so that the message can show the whole number.
        beyond = beyond || magnitude > (limit - digit) / 10;
        magnitude = beyond ? magnitude : magnitude * 10 + digit;
    }
    if (at == digits) {
        fail(TIMBRE_ERROR_FORMAT, "%s: expected an integer, found %s", key.c_str(), found_text(text, begin).c_str());
    }
    if (beyond) {
        fail(TIMBRE_ERROR_FORMAT, "%s: %s lies beyond the 64-bit integers", key.c_str(),
             text.substr(begin, at - begin).c_str());
    }
    // Negating as unsigned also works for 2^63, whose signed negation would overflow.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

} // namespace

int64_t json_int_value(const std::string& text, const std::string& key) {
    // The quotes are part of the search, so "numel" does not match inside a longer key.
    size_t at = text.find(quoted(key));
    if (at == npos) {
        return 0;
    }
    size_t colon = text.find(':', at);
    if (colon == npos) {
        return 0;
    }
    return integer_at(text, colon + 1, key);
}

std::vector<int64_t> json_int_array(const std::string& text, const std::string& key) {
    std::vector<int64_t> values;
    size_t at = text.find(quoted(key));
    if (at == npos) {
        return values;
    }
    size_t open = text.find('[', at);
    if (open == npos) {
        return values;
    }
    size_t close = text.find(']', open);
    if (close == npos) {
        return values;
    }
    size_t piece_begin = open + 1;
    while (piece_begin <= close) {
        size_t piece_end = text.find(',', piece_begin);
        // The comma found may lie after the closing bracket, in another field; the last piece then
        // ends at the bracket.
        if (piece_end == npos || piece_end > close) {
            piece_end = close;
        }
        std::string piece = text.substr(piece_begin, piece_end - piece_begin);
        size_t number = piece.find_first_of("0123456789-");
        // A piece without a digit or minus adds no value, so "[]" gives an empty list, while "[2,
        // 3]" gives 2 and 3.
        if (number != npos) {
            values.push_back(integer_at(text, piece_begin + number, key));
        }
        piece_begin = piece_end + 1;
    }
    return values;
}

std::string json_string_value(const std::string& text, const std::string& key) {
    size_t at = text.find(quoted(key));
    if (at == npos) {
        return {};
    }
    // Starts past the key and its two quotes, so a colon inside the key is not taken.
    size_t colon = text.find(':', at + key.size() + 2);
    if (colon == npos) {
        return {};
    }
    size_t open = text.find('"', colon + 1);
    if (open == npos) {
        return {};
    }
    size_t close = text.find('"', open + 1);
    // Without a closing quote the value runs to the end of the text.
    return text.substr(open + 1, close == npos ? npos : close - open - 1);
}

std::vector<ScannedEntry> scan_manifest(const std::string& text) {
    std::vector<ScannedEntry> entries;
    // Sharing the finders across the loop works because the positions asked for only grow.
    ForwardFinder colons(text, ':');
    ForwardFinder opening_braces(text, '{');
    ForwardFinder closing_braces(text, '}');
    size_t p = 0;
    while (true) {
        size_t name_open = text.find('"', p);
        if (name_open == npos) {
            break;
        }
        size_t q = text.find('"', name_open + 1);
        if (q == npos) {
            break;
        }
        size_t colon = colons.at_or_after(q);
        if (colon == npos) {
            break;
        }
        size_t brace = opening_braces.at_or_after(colon);
        // Without another brace no further entry can follow, so the scan ends with what it has.
        if (brace == npos) {
            break;
        }
        std::string name = text.substr(name_open + 1, q - name_open - 1);
        // In "version": 1, "w": {...} the text between the first colon and the brace is not blank,
        // so "version" is passed over and the search resumes after its closing quote, where "w" is
        // found.
        if (!only_white_space(text, colon + 1, brace) || names_a_field(name)) {
            p = q + 1;
            continue;
        }
        size_t end = closing_braces.at_or_after(brace);
        if (end == npos) {
            break;
        }
        std::string body = text.substr(brace, end - brace + 1);
        ScannedEntry entry;
        entry.name = std::move(name);
        entry.storage_key = json_string_value(body, "storage_key");
        try {
            entry.offset = json_int_value(body, "offset");
            entry.shape = json_int_array(body, "shape");
            entry.stride = json_int_array(body, "stride");
            entry.numel = json_int_value(body, "numel");
        } catch (const Error& e) {
            // Adds the entry to the message, as in "entry 'w': offset: expected an integer, found
            // 'x'".
            throw Error(e.status(), "entry '" + entry.name + "': " + e.what());
        }
        entries.push_back(std::move(entry));
        // Resumes after the body, so its field names are not tried as entry names.
        p = end + 1;
    }
    return entries;
}

} // namespace timbre::manifest
