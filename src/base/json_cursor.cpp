/*
 * Walks JSON text with one offset, at_, and a stack with one entry for each open object or array.
 * The caller drives it: peek looks at the next value, the value readers consume it, and the begin
 * and next calls push and pop the stack as containers open and close. Every check that fails goes
 * through refuse, which throws with the current offset, so the code moves at_ to the spot it wants
 * reported first. The cursor holds only a view, so the text must outlive it.
 */
#include "base/json_cursor.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "base/json_text.h"
#include "base/status.h"

namespace timbre {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes one code point in the shortest form, six bits to each continuation byte: U+00E9 gives C3
// A9. Surrogates are not checked here, so string_value has to refuse or pair them before it calls.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The string's raw bytes from `from`, printable ASCII as is and every other
// byte as \xNN, at most 64 of them: how a name that is not text is shown.
std::string shown_bytes(std::string_view text, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < text.size() && text[i] != '"' && i - from < 64; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

} // namespace

JsonCursor::JsonCursor(std::string_view text, std::string what, std::size_t max_depth)
    : text_(text), what_(std::move(what)), max_depth_(max_depth) {}

const char* JsonCursor::kind_name(Kind kind) {
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "a boolean";
    case Kind::Number:
        return "a number";
    case Kind::String:
        return "a string";
    case Kind::Array:
        return "an array";
    case Kind::Object:
        return "an object";
    }
    return "a value";
}

void JsonCursor::refuse(const std::string& reason) const {
    fail(TIMBRE_ERROR_FORMAT, "%s byte %zu: %s", what_.c_str(), at_, reason.c_str());
}

void JsonCursor::skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) {
        ++at_;
    }
}

void JsonCursor::expect(char c, const char* what) {
    // White space is skipped before the test, so a refusal points at the byte found in place of
    // the expected one.
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) {
        refuse(std::string("expected ") + what);
    }
    ++at_;
}

JsonCursor::Kind JsonCursor::peek() {
    skip_space();
    if (at_ >= text_.size()) {
        refuse("the text ends where a value was expected");
    }
    const char c = text_[at_];
    // The first byte alone decides the kind. A word that merely starts with t, f or n passes here
    // and is refused by literal when it is read.
    switch (c) {
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case '"':
        return Kind::String;
    case 't':
    case 'f':
        return Kind::Bool;
    case 'n':
        return Kind::Null;
    default:
        if (c == '-' || is_digit(c)) {
            return Kind::Number;
        }
        refuse("expected a value");
    }
}

void JsonCursor::open(char open_char, char close_char, const char* what) {
    if (peek() != (open_char == '{' ? Kind::Object : Kind::Array)) {
        refuse(std::string("expected ") + what + ", found " + kind_name(peek()));
    }
    // Checked before the push, so with a bound of 64 the 65th nested level is refused and the
    // stack never grows past the bound.
    if (levels_.size() >= max_depth_) {
        refuse("nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    ++at_;
    levels_.push_back({close_char, true});
}

// The parameter first refers into the top entry of levels_, so it dangles once that entry is
// popped; both closing branches return without touching it again. Right after the opening, the
// close or a first item may follow with no comma; later it must be the close or a comma.
bool JsonCursor::advance(char close, bool& first) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == close && first) {
        ++at_;
        levels_.pop_back();
        return false;
    }
    if (!first) {
        if (at_ < text_.size() && text_[at_] == close) {
            ++at_;
            levels_.pop_back();
            return false;
        }
        expect(',', close == '}' ? "',' or '}'" : "',' or ']'");
    }
    first = false;
    return true;
}

void JsonCursor::begin_object() { open('{', '}', "an object"); }

bool JsonCursor::next_member(std::string& name) {
    // The container being walked must be on top of the stack, so a nested value has to be read to
    // its end before the next call. With no container open there is no back() to refer to.
    Level& level = levels_.back();
    if (!advance('}', level.first)) {
        return false;
    }
    // This also catches a comma before the closing brace, as in {"a":1,}, because a brace cannot
    // begin a value.
    if (peek() != Kind::String) {
        refuse("expected a member name");
    }
    name = string_value();
    expect(':', "':'");
    return true;
}

void JsonCursor::begin_array() { open('[', ']', "an array"); }

bool JsonCursor::next_item() {
    Level& level = levels_.back();
    if (!advance(']', level.first)) {
        return false;
    }
    skip_space();
    // Reached with a bracket only after a comma, as in [1,], since advance has already consumed a
    // proper close.
    if (at_ < text_.size() && text_[at_] == ']') {
        refuse("expected a value after ','");
    }
    return true;
}

std::string JsonCursor::string_value() {
    if (peek() != Kind::String) {
        refuse(std::string("expected a string, found ") + kind_name(peek()));
    }
    // Now at the first byte after the opening quote; start - 1 is the quote itself, where an
    // unclosed string is reported.
    const std::size_t start = ++at_;
    std::string out;
    while (true) {
        if (at_ >= text_.size()) {
            at_ = start - 1;
            refuse("a string is not closed");
        }
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            ++at_;
            return out;
        }
        if (c < 0x20) {
            refuse("a control character inside a string");
        }
        if (c >= 0x80) {
            // The sequence is checked before it is copied whole, and append_utf8 gets no lone
            // surrogate, so the returned string is well-formed UTF-8.
            const std::size_t length = utf8_sequence_length(text_, at_);
            if (length == 0) {
                refuse("the string \"" + shown_bytes(text_, start) + "\" is not well-formed UTF-8");
            }
            out.append(text_.substr(at_, length));
            at_ += length;
            continue;
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            ++at_;
            continue;
        }
        if (at_ + 1 >= text_.size()) {
            refuse("a string ends inside an escape");
        }
        const char e = text_[at_ + 1];
        // Steps past the backslash and its letter first, so that read_unit begins at the four
        // digits; the default branch steps back to report the backslash.
        at_ += 2;
        switch (e) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            const auto read_unit = [&]() -> uint32_t {
                // The subtraction cannot wrap, because at_ has only moved over bytes known to
                // exist and is at most the text's size.
                if (text_.size() - at_ < 4) {
                    refuse("a \\u escape needs four hexadecimal digits");
                }
                uint32_t unit = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hex_digit(text_[at_ + i]);
                    if (digit < 0) {
                        refuse("a \\u escape needs four hexadecimal digits");
                    }
                    unit = unit * 16 + static_cast<uint32_t>(digit);
                }
                at_ += 4;
                return unit;
            };
            uint32_t code = read_unit();
            if (code >= 0xDC00 && code <= 0xDFFF) {
                refuse("a \\u escape is a lone low surrogate");
            }
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
                    refuse("a \\u escape is a high surrogate without its low one");
                }
                at_ += 2;
                const uint32_t low = read_unit();
                if (low < 0xDC00 || low > 0xDFFF) {
                    refuse("a \\u escape is a high surrogate without its low one");
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code);
            break;
        }
        default:
            at_ -= 2;
            refuse("an unknown escape in a string");
        }
    }
}

// Moves over the number by the grammar without converting it, and returns a view into the text.
// The sign, fraction and exponent are optional, but a run of digits must follow each place that
// needs one, so "-", "1." and "1e" are refused.
std::string_view JsonCursor::number_text() {
    if (peek() != Kind::Number) {
        refuse(std::string("expected a number, found ") + kind_name(peek()));
    }
    const std::size_t start = at_;
    const auto digits = [&] {
        const std::size_t from = at_;
        while (at_ < text_.size() && is_digit(text_[at_])) {
            ++at_;
        }
        if (at_ == from) {
            refuse("a number lacks its digits");
        }
        return at_ - from;
    };
    if (text_[at_] == '-') {
        ++at_;
    }
    const std::size_t integer_start = at_;
    // A single 0 is fine, so 0.5 passes, while 01 and -01 are refused at the number's start.
    if (digits() > 1 && text_[integer_start] == '0') {
        at_ = start;
        refuse("a number with a leading zero");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
        ++at_;
        digits();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        ++at_;
        if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
            ++at_;
        }
        digits();
    }
    return text_.substr(start, at_ - start);
}

uint64_t JsonCursor::uint64_value() {
    // White space is skipped before the offset is taken, so a refusal points at the number and not
    // at the space before it.
    const std::size_t start = (skip_space(), at_);
    const std::string_view number = number_text();
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The conversion must use up the whole number: 1.0 and 1e3 stop early, -1 is not accepted for
    // an unsigned type, and 18446744073709551616 overflows.
    if (error != std::errc() || end != number.data() + number.size()) {
        at_ = start;
        refuse("expected a non-negative integer of at most 64 bits, found " + std::string(number));
    }
    return value;
}

double JsonCursor::number_value() {
    const std::size_t start = (skip_space(), at_);
    const std::string_view number = number_text();
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The grammar is already checked, so what fails here is a magnitude a double cannot hold, such
    // as 1e400.
    if (error != std::errc() || end != number.data() + number.size()) {
        at_ = start;
        refuse("the number " + std::string(number) + " is out of range");
    }
    return value;
}

// Expects at_ on the word's first letter, which a preceding peek ensures. Text that ends early
// gives a shorter piece and so does not match.
void JsonCursor::literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
        refuse("expected a value");
    }
    at_ += word.size();
}

bool JsonCursor::bool_value() {
    if (peek() != Kind::Bool) {
        refuse(std::string("expected true or false, found ") + kind_name(peek()));
    }
    const bool value = text_[at_] == 't';
    literal(value ? "true" : "false");
    return value;
}

void JsonCursor::skip_value() {
    // Iterative: the levels opened here are walked until the depth is back.
    const std::size_t depth = levels_.size();
    std::string name;
    do {
        if (levels_.size() > depth) {
            // In [1,{}] the array and then the object are pushed; next_member returns false and
            // pops the object, then next_item pops the array and the loop ends at the starting
            // depth.
            const bool more = levels_.back().close == '}' ? next_member(name) : next_item();
            if (!more) {
                // In a do-while loop this goes to the condition, so closing the outermost level
                // ends the walk without peeking at what follows it.
                continue;
            }
        }
        switch (peek()) {
        case Kind::Object:
            begin_object();
            break;
        case Kind::Array:
            begin_array();
            break;
        case Kind::String:
            string_value();
            break;
        case Kind::Number:
            // Only the grammar is checked, so a skipped 1e400 passes although number_value would
            // refuse it.
            number_text();
            break;
        case Kind::Bool:
            bool_value();
            break;
        case Kind::Null:
            literal("null");
            break;
        }
    } while (levels_.size() > depth);
}

void JsonCursor::finish() {
    skip_space();
    if (at_ != text_.size()) {
        refuse("more text after the value");
    }
}

} // namespace timbre
