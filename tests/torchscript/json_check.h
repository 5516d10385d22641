// A strict JSON well-formedness check for texts the library produces.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace timbre::test {

// Recursive descent over one JSON text: a single value with optional blank
// space around it, strings in well-formed UTF-8 with only the escapes JSON
// allows and no raw control characters, numbers in JSON's own grammar.
class JsonCheck {
public:
    // The value must use up the whole text. For "{} x" the object ends at 2, the blank moves to 3,
    // and 3 is not the size 4, so the text is refused. The checker keeps only a reference to the
    // text and lives no longer than this call.
    static bool valid(const std::string& text) {
        JsonCheck check(text);
        check.blank();
        if (!check.value()) {
            return false;
        }
        check.blank();
        return check.at_ == text.size();
    }

private:
    explicit JsonCheck(const std::string& text) : text_(text) {}

    bool more() const { return at_ < text_.size(); }
    // Gives 0 at the end of the text, which begins no token, so an empty text falls through to
    // number() and fails there. The cast keeps bytes from 0x80 up positive, as the range checks in
    // utf8_sequence() need.
    unsigned char peek() const { return more() ? static_cast<unsigned char>(text_[at_]) : 0; }
    bool take(char c) {
        if (more() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Near the end compare() looks at what is left, so "tru" is simply unequal. Only the word
    // itself is taken: "nullx" leaves the x for the caller to refuse.
    bool take_word(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) == 0) {
            at_ += w.size();
            return true;
        }
        return false;
    }
    void blank() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }
    // Takes a run of digits and fails if there is none, which is how "1." and "1e" are refused.
    bool digits() {
        const std::size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    bool value() {
        // Bounds the recursion: 200 values may be nested and the 201st is refused. This return
        // leaves depth_ raised, which does not matter because a failure ends the whole check.
        if (++depth_ > 200) {
            return false;
        }
        bool ok = false;
        switch (peek()) {
        case '{': ok = object(); break;
        case '[': ok = array(); break;
        case '"': ok = string(); break;
        case 't': ok = take_word("true"); break;
        case 'f': ok = take_word("false"); break;
        case 'n': ok = take_word("null"); break;
        default: ok = number(); break;
        }
        --depth_;
        return ok;
    }

    bool object() {
        // value() has already seen the brace, so this take succeeds.
        take('{');
        blank();
        if (take('}')) {
            return true;
        }
        // Only the empty object may close without a member. After a comma the loop insists on a
        // key, so in {"a": 1,} string() meets the closing brace and fails.
        do {
            blank();
            if (!string()) {
                return false;
            }
            blank();
            if (!take(':')) {
                return false;
            }
            blank();
            if (!value()) {
                return false;
            }
            blank();
        } while (take(','));
        return take('}');
    }

    bool array() {
        take('[');
        blank();
        if (take(']')) {
            return true;
        }
        // In "[1 2]" no comma follows the 1, so the loop ends and the bracket is looked for where
        // the 2 stands.
        do {
            blank();
            if (!value()) {
                return false;
            }
            blank();
        } while (take(','));
        return take(']');
    }

    bool number() {
        take('-');
        // After a leading zero no more digits are taken: "01" leaves the 1 over, and the caller
        // refuses it.
        if (take('0')) {
            // no leading zeros
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    bool hex4() {
        for (int i = 0; i < 4; ++i) {
            if (!std::isxdigit(peek())) {
                return false;
            }
            ++at_;
        }
        return true;
    }

    bool utf8_sequence() {
        const unsigned char lead = peek();
        int continuation = 0;
        // Bounds for the first continuation byte; later ones may span 0x80 to 0xBF. The narrower
        // bounds shut out overlong forms after E0 and F0, surrogates after ED, and values above
        // U+10FFFF after F4. So ED A0 80 fails because A0 is above 9F, while E2 82 AC passes.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        ++at_;
        for (int i = 0; i < continuation; ++i) {
            const unsigned char c = peek();
            if (!more() || c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) {
                return false;
            }
            ++at_;
        }
        return true;
    }

    bool string() {
        if (!take('"')) {
            return false;
        }
        while (more()) {
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                ++at_;
                const unsigned char e = peek();
                // If the text ends right after the backslash, this moves at_ past the end. The 0
                // that peek() gave is then refused below, before at_ is used again.
                ++at_;
                if (e == 'u') {
                    if (!hex4()) {
                        return false;
                    }
                } else if (std::string("\"\\/bfnrt").find(static_cast<char>(e)) == std::string::npos || e == 0) {
                    return false;
                }
            } else if (c >= 0x80) {
                if (!utf8_sequence()) {
                    return false;
                }
            } else {
                ++at_;
            }
        }
        // The text ran out before a closing quote.
        return false;
    }

    const std::string& text_;
    // Only ever moves forward: each choice is made from the next byte, so nothing has to be read
    // twice.
    std::size_t at_ = 0;
    int depth_ = 0;
};

} // namespace timbre::test
