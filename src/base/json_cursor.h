// A strict reader of JSON text (RFC 8259) that walks it value by value and
// builds no tree: the caller says what it expects next, and the cursor
// refuses anything else. Nesting is bounded and nothing recurses, so a
// hostile text costs at most its own length in time and a depth's worth of
// memory. Every refusal is a TIMBRE_ERROR_FORMAT Error "<what> byte N: ..."
// (N counted from the start of the text), for the caller to put its file's
// name before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace timbre {

class JsonCursor {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // `what` names the text in messages ("header", "config.json").
    JsonCursor(std::string_view text, std::string what, std::size_t max_depth = 64);

    // The kind of the next value (after white space), without consuming it.
    Kind peek();

    // An object: begin_object, then next_member until it returns false (the
    // closing brace consumed); each true return has put the member's name in
    // `name` and leaves the cursor at its value, which the caller reads or
    // skips.
    void begin_object();
    bool next_member(std::string& name);

    // An array: begin_array, then next_item until it returns false (the
    // closing bracket consumed); each true return leaves the cursor at an item.
    void begin_array();
    bool next_item();

    std::string string_value();
    // A number written as a non-negative integer (no sign, fraction or
    // exponent) that fits 64 bits.
    uint64_t uint64_value();
    double number_value();
    bool bool_value();
    // Any value, however nested (within the depth bound).
    void skip_value();
    // Only white space may follow the last value.
    void finish();

    std::size_t offset() const { return at_; }
    // "Number", "String", ... for messages.
    static const char* kind_name(Kind kind);

private:
    struct Level {
        char close; // '}' or ']'
        bool first; // no member or item read yet
    };

    std::string_view text_;
    std::string what_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
    std::vector<Level> levels_;

    [[noreturn]] void refuse(const std::string& reason) const;
    void skip_space();
    void expect(char c, const char* what);
    void open(char open_char, char close_char, const char* what);
    // After a member or item: ',' then true, or the close then false.
    bool advance(char close, bool& first);
    // The number's text, checked against the grammar.
    std::string_view number_text();
    void literal(std::string_view word);
};

} // namespace timbre
