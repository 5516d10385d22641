/*
 * Checks how the library's inner code meets its C callers: what a thrown exception turns into,
 * which log lines get through, and which load options are accepted. The Boundary tests route log
 * lines into a Lines record, run small lambdas through api_call or api_call_void, then read the
 * shared status and text, the unit's own text and the recorded lines. The LoadOptions tests need
 * no sink and call checked_load_options directly, expecting either a checked record or a
 * timbre::Error that names the faulty field.
 */
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/boundary.h"
#include "base/load_options.h"
#include "base/log.h"
#include "support/test_support.h"

namespace {

using timbre::Unit;

// Keeps each line as its own std::string, so the record doesn't depend on the sender's buffer
// after the callback returns. take is static because the sink is a plain function pointer, and the
// record to fill comes back through user_data.
struct Lines {
    std::vector<std::pair<int32_t, std::string>> received;
    static void take(int32_t level, const char* line, void* user_data) {
        static_cast<Lines*>(user_data)->received.emplace_back(level, line);
    }
};

// Sends the library's lines to a Lines record for one test, then restores stderr.
class Boundary : public ::testing::Test {
protected:
    void SetUp() override { timbre::set_log_sink(&Lines::take, &lines); }
    void TearDown() override {
        timbre::set_log_sink(nullptr, nullptr);
        // LogLevelDropsLinesAboveIt leaves the level at -1, and without this reset later tests
        // would lose the lines they count.
        timbre::set_log_level(TIMBRE_LOG_DEBUG);
    }
    // The sink holds this member's address, which stays valid because TearDown removes the sink
    // before the fixture is destroyed.
    Lines lines;
};

TEST_F(Boundary, EachExceptionBecomesItsStatusAndText) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each case can carry its
        // own throw in the table.
        void (*thrower)();
        TimbreStatus status;
        const char* text;
    };
    const Case cases[] = {
        {"library error", [] { timbre::fail(TIMBRE_ERROR_FORMAT, "entry %s: expected %d", "x", 3); },
         TIMBRE_ERROR_FORMAT, "entry x: expected 3"},
        {"out of memory", [] { throw std::bad_alloc(); }, TIMBRE_ERROR_OUT_OF_MEMORY, "out of memory"},
        {"standard", [] { throw std::logic_error("broken"); }, TIMBRE_ERROR_INTERNAL, "broken"},
        {"anything", [] { throw 7; }, TIMBRE_ERROR_INTERNAL, "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case lets the check below demand exactly one line from each failure.
        lines.received.clear();
        // The second argument is what api_call returns when the body throws, so -1 here shows that
        // the body's 0 was never reached.
        EXPECT_EQ(timbre::api_call(Unit::wavlm, -1, [&] {
                      c.thrower();
                      return 0;
                  }),
                  -1);
        EXPECT_EQ(timbre::last_status(), c.status);
        ASSERT_NE(timbre::last_error(), nullptr);
        EXPECT_STREQ(timbre::last_error(), c.text);
        EXPECT_STREQ(timbre::unit_error(Unit::wavlm), c.text);
        ASSERT_EQ(lines.received.size(), 1u);
        EXPECT_EQ(lines.received[0].first, TIMBRE_LOG_ERROR);
        EXPECT_EQ(lines.received[0].second, std::string("[wavlm] ERROR: ") + c.text);
    }
}

TEST_F(Boundary, SuccessClearsTheSharedOutcomeButNotAUnitsOwnText) {
    timbre::api_call_void(Unit::freevc, [] { timbre::fail(TIMBRE_ERROR_IO, "cannot open a.wav"); });
    ASSERT_EQ(timbre::last_status(), TIMBRE_ERROR_IO);
    // The fallback is 0 and the body returns 5, so getting 5 proves the result is passed through.
    // The success comes from another unit, yet it resets the shared status and text left by
    // freevc.
    EXPECT_EQ(timbre::api_call(Unit::audio, 0, [] { return 5; }), 5);
    EXPECT_EQ(timbre::last_status(), TIMBRE_OK);
    EXPECT_EQ(timbre::last_error(), nullptr);
    EXPECT_STREQ(timbre::unit_error(Unit::freevc), "cannot open a.wav");
    EXPECT_EQ(timbre::unit_error(Unit::audio), nullptr);
}

TEST_F(Boundary, LogLevelDropsLinesAboveIt) {
    timbre::set_log_level(TIMBRE_LOG_INFO);
    timbre::log_line(TIMBRE_LOG_DEBUG, "[freevc] statistics");
    timbre::log_line(TIMBRE_LOG_INFO, "[freevc] progress %d", 1);
    // A level of -1 lies below even TIMBRE_LOG_ERROR, which silences errors too.
    timbre::set_log_level(-1);
    timbre::log_line(TIMBRE_LOG_ERROR, "[freevc] dropped too");
    ASSERT_EQ(lines.received.size(), 1u);
    EXPECT_EQ(lines.received[0].first, TIMBRE_LOG_INFO);
    EXPECT_EQ(lines.received[0].second, "[freevc] progress 1");
}

// A host built before htk_speaker_mel passes the record's earlier size: its
// options hold, and the field beyond its end is never read.
TEST(LoadOptions, TheEarlierRecordLoadsWithTheSlaneySpeakerFilterbank) {
    TimbreLoadOptions options{};
    timbre_load_options_init(&options);
    EXPECT_FALSE(timbre::checked_load_options(&options).htk_speaker_mel);
    options.htk_speaker_mel = 1;
    EXPECT_TRUE(timbre::checked_load_options(&options).htk_speaker_mel);

    TimbreLoadOptions earlier = options;
    // The field's offset is the size the record had when it ended just before that field.
    earlier.struct_size = static_cast<int32_t>(offsetof(TimbreLoadOptions, htk_speaker_mel));
    earlier.strict = 0;
    // A value of 7 would be refused if it were read, as ChecksEveryField shows with 2, so a normal
    // return proves it was ignored.
    earlier.htk_speaker_mel = 7; // past the end of the caller's record
    const timbre::LoadOptions checked = timbre::checked_load_options(&earlier);
    EXPECT_FALSE(checked.htk_speaker_mel);
    EXPECT_FALSE(checked.strict);
}

TEST(LoadOptions, ChecksEveryField) {
    TimbreLoadOptions defaults{};
    // Zeros everywhere else are valid, so the size is the one field a zeroed record must have set.
    // A null pointer is accepted as well and also selects no CUDA.
    defaults.struct_size = sizeof(TimbreLoadOptions);
    EXPECT_FALSE(timbre::checked_load_options(nullptr).cuda);
    EXPECT_FALSE(timbre::checked_load_options(&defaults).cuda);
    TimbreLoadOptions cuda = defaults;
    cuda.device = TIMBRE_DEVICE_CUDA;
    EXPECT_TRUE(timbre::checked_load_options(&cuda).cuda);

    struct Case {
        const char* name;
        void (*spoil)(TimbreLoadOptions&);
        const char* field;
    };
    // The sizes cover zero, one too short and one 4 bytes longer than the library's own record.
    // The other rows put a single field just outside its accepted values.
    const Case cases[] = {
        {"size zero", [](TimbreLoadOptions& o) { o.struct_size = 0; }, "struct_size"},
        {"size too small", [](TimbreLoadOptions& o) { o.struct_size = 8; }, "struct_size"},
        {"size unknown", [](TimbreLoadOptions& o) { o.struct_size += 4; }, "struct_size"},
        {"device", [](TimbreLoadOptions& o) { o.device = 2; }, "device"},
        {"precision", [](TimbreLoadOptions& o) { o.precision = -1; }, "precision"},
        {"reserved", [](TimbreLoadOptions& o) { o.reserved[6] = 1; }, "reserved"},
        {"htk_speaker_mel", [](TimbreLoadOptions& o) { o.htk_speaker_mel = 2; }, "htk_speaker_mel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimbreLoadOptions options = defaults;
        c.spoil(options);
        try {
            timbre::checked_load_options(&options);
            // ADD_FAILURE records the problem without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const timbre::Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_INVALID_ARGUMENT);
            // Only the field's name is looked for, which leaves the rest of the message free to
            // change.
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
}

} // namespace
