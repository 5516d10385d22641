#include "manifest/manifest_scanner.h"

#include <cctype>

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
    return name.find("storage_key") != npos || name.find("offset") != npos || name.find("shape") != npos;
}

// First position of `c` at or after `from`, for a scan that only moves
// forward: a found position is reused until the scan passes it, which keeps
// the scan linear on texts with few colons or braces.
class ForwardFinder {
public:
    ForwardFinder(const std::string& text, char c) : text_(text), c_(c) {}
    size_t at_or_after(size_t from) {
        if (!searched_ || (found_ != npos && found_ < from)) {
            found_ = text_.find(c_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    const std::string& text_;
    char c_;
    size_t found_ = npos;
    bool searched_ = false;
};

} // namespace

int64_t json_int_value(const std::string& text, const std::string& key) {
    size_t at = text.find(quoted(key));
    if (at == npos) {
        return 0;
    }
    size_t colon = text.find(':', at);
    if (colon == npos) {
        return 0;
    }
    size_t start = colon + 1;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
        ++start;
    }
    return std::stoll(text.substr(start));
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
        if (piece_end == npos || piece_end > close) {
            piece_end = close;
        }
        std::string piece = text.substr(piece_begin, piece_end - piece_begin);
        size_t number = piece.find_first_of("0123456789-");
        if (number != npos) {
            values.push_back(std::stoll(piece.substr(number)));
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
    size_t colon = text.find(':', at + key.size() + 2);
    if (colon == npos) {
        return {};
    }
    size_t open = text.find('"', colon + 1);
    if (open == npos) {
        return {};
    }
    size_t close = text.find('"', open + 1);
    return text.substr(open + 1, close == npos ? npos : close - open - 1);
}

std::vector<ScannedEntry> scan_manifest(const std::string& text) {
    std::vector<ScannedEntry> entries;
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
        if (brace == npos) {
            break;
        }
        std::string name = text.substr(name_open + 1, q - name_open - 1);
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
        entry.offset = json_int_value(body, "offset");
        entry.shape = json_int_array(body, "shape");
        entry.stride = json_int_array(body, "stride");
        entry.numel = json_int_value(body, "numel");
        entries.push_back(std::move(entry));
        p = end + 1;
    }
    return entries;
}

} // namespace timbre::manifest
