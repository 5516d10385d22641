// The stream's options: defaults, and every record it refuses before it
// touches a network.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;

// The tests fill an options record over garbage, then hand timbre_stream_open one bad record or
// argument at a time. Each refusal must return null, set the status and, for the records, name the
// culprit in the last error. The context has no WavLM, so even a good call ends in an error, but
// with a different status, which tells argument checks from the model check.
TEST(StreamOptions, DefaultsFillTheRecordWithAtMost300MsOfLatency) {
    TimbreStreamOptions options;
    // Garbage first, so that a field the init skips shows up: an untouched int32 would read
    // 0x5a5a5a5a, not 0.
    std::memset(&options, 0x5a, sizeof options);
    timbre_stream_options_init(&options);
    EXPECT_EQ(options.struct_size, static_cast<int32_t>(sizeof options));
    EXPECT_LE(options.block_ms + options.lookahead_ms + options.crossfade_ms, 300);
    EXPECT_EQ(options.sample_rate, 16000);
    EXPECT_EQ(options.channels, 1);
    for (const int32_t value : options.reserved) {
        EXPECT_EQ(value, 0);
    }
    timbre_stream_options_init(nullptr);
}

TEST(StreamOptions, BadRecordsAndArgumentsAreRefusedNamingWhatIsWrong) {
    const auto context = test::context_without_wavlm();
    // Finite and of length 1, so the embedding is no reason for a refusal in the table below.
    float embedding[256] = {};
    embedding[0] = 1.0f;
    struct Case {
        const char* label;
        void (*change)(TimbreStreamOptions&);
        const char* expected;
    };
    // One change per case. 2020 and 30020 are multiples of 20 as the valid spans are, so their
    // length must be what is refused, while 210 is not one.
    const std::vector<Case> cases = {
        {"struct_size", [](TimbreStreamOptions& o) { o.struct_size -= 4; }, "struct_size"},
        {"block 0", [](TimbreStreamOptions& o) { o.block_ms = 0; }, "block_ms is 0 ms"},
        {"block not a frame multiple", [](TimbreStreamOptions& o) { o.block_ms = 210; }, "block_ms is 210 ms"},
        {"block too long", [](TimbreStreamOptions& o) { o.block_ms = 2020; }, "block_ms"},
        {"negative context", [](TimbreStreamOptions& o) { o.context_ms = -20; }, "context_ms"},
        {"lookahead too long", [](TimbreStreamOptions& o) { o.lookahead_ms = 30020; }, "lookahead_ms"},
        {"crossfade over the block", [](TimbreStreamOptions& o) { o.crossfade_ms = o.block_ms + 20; }, "crossfade_ms"},
        {"rate too low", [](TimbreStreamOptions& o) { o.sample_rate = 999; }, "999 Hz"},
        {"rate too high", [](TimbreStreamOptions& o) { o.sample_rate = 768001; }, "768001 Hz"},
        {"no channel", [](TimbreStreamOptions& o) { o.channels = 0; }, "channel count"},
        {"reserved", [](TimbreStreamOptions& o) { o.reserved[3] = 1; }, "reserved"},
    };
    for (const Case& c : cases) {
        TimbreStreamOptions options;
        // Fresh defaults each time, or one case's bad field would carry over into the next.
        timbre_stream_options_init(&options);
        c.change(options);
        StderrCapture quiet;
        EXPECT_EQ(timbre_stream_open(context.get(), embedding, &options), nullptr) << c.label;
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT) << c.label;
        EXPECT_NE(std::string(timbre_last_error()).find(c.expected), std::string::npos)
            << c.label << ": " << timbre_last_error();
    }

    StderrCapture quiet;
    // Null options stand for the defaults, so only the argument under test is wrong.
    EXPECT_EQ(timbre_stream_open(nullptr, embedding, nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(timbre_stream_open(context.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    embedding[5] = std::nanf("");
    EXPECT_EQ(timbre_stream_open(context.get(), embedding, nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    // With the NaN gone the same call passes the argument checks and reaches the missing model.
    embedding[5] = 0.0f;
    // A converter without WavLM cannot stream.
    EXPECT_EQ(timbre_stream_open(context.get(), embedding, nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_NE(std::string(timbre_last_error()).find("WavLM not loaded"), std::string::npos);

    int32_t count = 7;
    EXPECT_EQ(timbre_stream_push(nullptr, embedding, 1, &count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(timbre_stream_flush(nullptr, &count), nullptr);
    EXPECT_EQ(timbre_stream_latency_ms(nullptr), -1);
    // Still the 7 set above: neither the refused push nor the refused flush wrote to it.
    EXPECT_EQ(count, 7);
    timbre_stream_close(nullptr);
}

} // namespace
} // namespace timbre::freevc
