/*
 * Feeds short manifest texts to the JSON readers and to scan_manifest, and pins down how leniently
 * they read. The json_* functions look up one key in a text and return its value, or zero, an
 * empty list or an empty string when the key is absent. scan_manifest turns a whole text into
 * entries made of the same fields, in text order. An absent key is thus quiet, while a number that
 * cannot be converted throws a format failure naming the key and, in a scan, the entry too.
 */
#include "base/status.h"
#include "manifest/manifest_scanner.h"
#include "support/test_support.h"

namespace {

using timbre::manifest::json_int_array;
using timbre::manifest::json_int_value;
using timbre::manifest::json_string_value;
using timbre::manifest::scan_manifest;

// The message of the failure, which must be a format failure.
std::string conversion_failure(const std::function<void()>& convert) {
    // Only timbre::Error is caught, so an exception of another type fails the test by itself. The
    // fixed text returned when nothing is thrown makes the caller's comparison fail readably.
    try {
        convert();
    } catch (const timbre::Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_FORMAT) << e.what();
        return e.what();
    }
    return "no failure";
}

TEST(ManifestScanner, IntValueReadsASignAndTheDigitsAfterBlanks) {
    EXPECT_EQ(json_int_value(R"({"numel": 12})", "numel"), 12);
    EXPECT_EQ(json_int_value("{\"numel\":\t \t-7,}", "numel"), -7);
    EXPECT_EQ(json_int_value("{\"numel\":\n  +42}", "numel"), 42);
    EXPECT_EQ(json_int_value(R"({"numel": 9223372036854775807})", "numel"), INT64_MAX);
    // Reading stops at the first character after the digits, so the exponent is ignored and 5e3
    // gives 5, not 5000.
    EXPECT_EQ(json_int_value(R"({"numel": 5e3})", "numel"), 5);
}

TEST(ManifestScanner, IntValueIsZeroWithoutKeyOrColon) {
    EXPECT_EQ(json_int_value(R"({"offset": 3})", "numel"), 0);
    // The key is matched together with its quotes, so a bare numel does not count as the key.
    EXPECT_EQ(json_int_value(R"({numel: 3})", "numel"), 0);
    EXPECT_EQ(json_int_value(R"({"numel" 3})", "numel"), 0);
}

TEST(ManifestScanner, IntValueWithoutDigitsOrBeyond64BitsFailsNamingTheKey) {
    // The message quotes what stands before the closing brace, including the string's own quotes.
    EXPECT_EQ(conversion_failure([] { json_int_value(R"({"numel": "x"})", "numel"); }),
              "numel: expected an integer, found '\"x\"'");
    EXPECT_EQ(conversion_failure([] { json_int_value(R"({"numel": })", "numel"); }),
              "numel: expected an integer, found nothing");
    EXPECT_EQ(conversion_failure([] { json_int_value(R"({"offset": -})", "offset"); }),
              "offset: expected an integer, found '-'");
    EXPECT_EQ(conversion_failure([] { json_int_value(R"({"numel": 99999999999999999999})", "numel"); }),
              "numel: 99999999999999999999 lies beyond the 64-bit integers");
    // One below INT64_MIN must fail rather than wrap or clamp; INT64_MIN itself, checked last,
    // still converts.
    EXPECT_EQ(conversion_failure([] { json_int_value(R"({"numel": -9223372036854775809})", "numel"); }),
              "numel: -9223372036854775809 lies beyond the 64-bit integers");
    EXPECT_EQ(json_int_value(R"({"numel": -9223372036854775808})", "numel"), INT64_MIN);
}

TEST(ManifestScanner, EntryOfABadNumberIsNamed) {
    // The good entry before it does not save the scan: one bad number fails the whole call.
    EXPECT_EQ(conversion_failure([] { scan_manifest(R"({"ok": {"numel": 1}, "w": {"shape": [2], "numel": x}})"); }),
              "entry 'w': numel: expected an integer, found 'x'");
}

TEST(ManifestScanner, IntArrayReadsPiecesBetweenBrackets) {
    using List = std::vector<int64_t>;
    EXPECT_EQ(json_int_array(R"({"shape": [512,192,5]})", "shape"), (List{512, 192, 5}));
    EXPECT_EQ(json_int_array(R"({"shape": [ 512 , 192 ,	5 ]})", "shape"), (List{512, 192, 5}));
    EXPECT_EQ(json_int_array(R"({"shape": []})", "shape"), List{});
    // Blank pieces are dropped instead of read as zero: "1,,2, " splits into 1, nothing, 2 and a
    // blank, which leaves {1, 2}.
    EXPECT_EQ(json_int_array(R"({"shape": [1,,2, ]})", "shape"), (List{1, 2}));
    EXPECT_EQ(json_int_array(R"({"shape": [-3, x4]})", "shape"), (List{-3, 4}));
    EXPECT_EQ(json_int_array(R"({"shape": 5})", "shape"), List{});
    // Without the closing bracket the result is empty, not the partial list {1, 2}.
    EXPECT_EQ(json_int_array(R"({"shape": [1, 2)", "shape"), List{});
    EXPECT_EQ(json_int_array(R"({"stride": [1]})", "shape"), List{});
    EXPECT_EQ(conversion_failure([] { json_int_array(R"({"shape": [1, -]})", "shape"); }),
              "shape: expected an integer, found '-'");
}

TEST(ManifestScanner, StringValueRunsToNextQuoteOrEnd) {
    EXPECT_EQ(json_string_value(R"({"storage_key": "17", "x": 1})", "storage_key"), "17");
    EXPECT_EQ(json_string_value(R"({"storage_key":"a b"})", "storage_key"), "a b");
    // With no closing quote the value takes the rest of the text, so the object's brace ends up in
    // it.
    EXPECT_EQ(json_string_value(R"({"storage_key": "open})", "storage_key"), "open}");
    EXPECT_EQ(json_string_value(R"({"storage_key" "k"})", "storage_key"), "");
    EXPECT_EQ(json_string_value(R"({"storage_key": 5})", "storage_key"), "");
    EXPECT_EQ(json_string_value(R"({"offset": 0})", "storage_key"), "");
}

TEST(ManifestScanner, ReadsEveryFieldOfAnEntry) {
    auto entries = scan_manifest(
        R"({"enc.w": {"storage_key": "3", "offset": 8, "shape": [2, 3], "stride": [3, 1], "numel": 6}})");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "enc.w");
    EXPECT_EQ(entries[0].storage_key, "3");
    EXPECT_EQ(entries[0].offset, 8);
    EXPECT_EQ(entries[0].shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(entries[0].stride, (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(entries[0].numel, 6);
}

TEST(ManifestScanner, KeepsOffsetBeyond32Bits) {
    // The offset is 2^32 + 2, so a detour through a 32-bit integer would show up as 2.
    auto entries = scan_manifest(R"({"w": {"offset": 4294967298}})");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].offset, 4294967298LL);
}

TEST(ManifestScanner, NamesLikeFieldsAreNeverEntries) {
    // A field name anywhere inside a member's name, at its start or its end, is enough to rule
    // that member out.
    auto entries = scan_manifest(R"({"a_offset": {"numel": 1}, "shape_b": {"numel": 1},)"
                                 R"( "my.storage_key": {"numel": 1}, "kept": {"numel": 1}})");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "kept");
}

TEST(ManifestScanner, MembersThatAreNotObjectsArePassedOver) {
    auto entries = scan_manifest(R"({"version": 3, "note": "text", "list": [1, 2], "w": {"numel": 4}})");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "w");
    EXPECT_EQ(entries[0].numel, 4);
}

TEST(ManifestScanner, ScanResumesAfterTheEntrysClosingBrace) {
    // Keys inside an entry are never names; a nested object ends the entry early.
    auto entries = scan_manifest(R"({"w": {"inner": {"numel": 2}, "numel": 9}, "v": {"numel": 3}})");
    // The text of w ends at the first closing brace, the one of inner, so the only numel in it is
    // 2. The 9 that follows belongs to no object and is passed over before v is found.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "w");
    EXPECT_EQ(entries[0].numel, 2);
    EXPECT_EQ(entries[1].name, "v");
}

TEST(ManifestScanner, KeepsDuplicatesInOrder) {
    // The scan does not merge or reject equal names; both entries come back, and choosing between
    // them is left to the caller.
    auto entries = scan_manifest(R"({"w": {"numel": 1}, "w": {"numel": 2}})");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].numel, 2);
}

TEST(ManifestScanner, UnfinishedTextsEndTheScan) {
    // A text that breaks off is no failure. An entry counts only once its closing brace is seen,
    // so the last text keeps w and drops v.
    EXPECT_TRUE(scan_manifest("").empty());
    EXPECT_TRUE(scan_manifest(R"({"w)").empty());
    EXPECT_TRUE(scan_manifest(R"({"w" {)").empty());
    EXPECT_TRUE(scan_manifest(R"({"w": 1)").empty());
    EXPECT_TRUE(scan_manifest(R"({"w": {"numel": 1)").empty());
    EXPECT_EQ(scan_manifest(R"({"w": {"numel": 1}, "v": {)").size(), 1u);
}

} // namespace
