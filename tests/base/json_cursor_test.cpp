// The strict JSON cursor: values of every kind read back, every departure
// from the grammar refused with its byte offset, deep nesting refused
// without recursion.
#include <string>

#include <gtest/gtest.h>

#include "base/json_cursor.h"
#include "base/status.h"

namespace timbre {
namespace {

TEST(JsonCursor, ReadsEveryKindOfValue) {
    JsonCursor cursor(R"( {"a": [0, 18446744073709551615, -2.5e-3], "b\u00e9\ud83d\ude00": "x\n\"\/",
                         "c": true, "d": null, "e": {"f": [[], {}]}} )",
                      "test");
    std::string name;
    // The calls follow the order of the text, since the cursor only moves forward. A false from
    // next_item or next_member marks the end of that array or object, after which reading goes on
    // in the enclosing one.
    cursor.begin_object();
    ASSERT_TRUE(cursor.next_member(name));
    EXPECT_EQ(name, "a");
    cursor.begin_array();
    ASSERT_TRUE(cursor.next_item());
    EXPECT_EQ(cursor.uint64_value(), 0u);
    ASSERT_TRUE(cursor.next_item());
    // 2^64 - 1 has to come back exactly; read by way of a double it would round to 2^64.
    EXPECT_EQ(cursor.uint64_value(), UINT64_MAX);
    ASSERT_TRUE(cursor.next_item());
    EXPECT_DOUBLE_EQ(cursor.number_value(), -2.5e-3);
    EXPECT_FALSE(cursor.next_item());
    ASSERT_TRUE(cursor.next_member(name));
    EXPECT_EQ(name, "b\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(cursor.string_value(), "x\n\"/");
    ASSERT_TRUE(cursor.next_member(name));
    EXPECT_EQ(cursor.peek(), JsonCursor::Kind::Bool);
    EXPECT_TRUE(cursor.bool_value());
    ASSERT_TRUE(cursor.next_member(name));
    cursor.skip_value();
    ASSERT_TRUE(cursor.next_member(name));
    cursor.skip_value();
    EXPECT_FALSE(cursor.next_member(name));
    cursor.finish();
}

// Reads the whole text as one value, as a caller that skips everything would.
void read_whole(const std::string& text) {
    // The 8 is the nesting limit: eight open brackets are accepted below, nine are refused.
    JsonCursor cursor(text, "test", 8);
    cursor.skip_value();
    cursor.finish();
}

TEST(JsonCursor, RefusesWhatTheGrammarDoesNot) {
    const std::vector<std::string> refused = {
        "",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        "tru",
        "nul",
        "\"a",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\udc00\"",
        "\"\\ud800\"",
        "\"\t\"",
        "\"\xc0\xaf\"",
        "[1] [2]",
        "[[[[[[[[[1]]]]]]]]]",
        "{\"a\":[1 2]}",
        "NaN",
        "'a'",
        "/* */1",
    };
    for (const std::string& text : refused) {
        try {
            read_whole(text);
            // ADD_FAILURE records the failure without throwing, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_FORMAT) << text;
            // With position 0, rfind can match only at the start, so this demands the prefix: the
            // cursor's name, then the byte offset.
            EXPECT_EQ(std::string(e.what()).rfind("test byte ", 0), 0u) << e.what();
        }
    }
    EXPECT_NO_THROW(read_whole("[[[[[[[[1]]]]]]]]"));
}

TEST(JsonCursor, RefusesNumbersOutOfTheirRange) {
    // The first text is 2^64, one too many. 1.0 and 1e3 are whole in value but refused for their
    // fraction and exponent.
    for (const std::string& text : {"18446744073709551616", "-1", "1.0", "1e3"}) {
        JsonCursor cursor(text, "test");
        EXPECT_THROW(cursor.uint64_value(), Error) << text;
    }
    JsonCursor huge("1e999", "test");
    EXPECT_THROW(huge.number_value(), Error);
}

TEST(JsonCursor, SaysWhatItFoundInPlaceOfWhatWasExpected) {
    JsonCursor cursor("[\"x\"]", "test");
    try {
        cursor.begin_object();
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("an array"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace timbre
