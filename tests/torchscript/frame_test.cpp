/*
 * Checks what the runner's C calls have in common: the version text, the release of returned
 * blocks, the stored error text with its log line, and the choice of device. Failures are provoked
 * by calling timbre::fail inside api_call_void for Unit::runner, then read back through
 * torch_get_last_error, timbre_last_status and the captured stderr. The text outlives the call
 * that set it, so tests that fail on purpose clear it before they end.
 */
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "timbre.h"
#include "base/boundary.h"

namespace {

using timbre::test::StderrCapture;
using timbre::Unit;

// Fails a runner call with the given text, as the runner's functions do.
void fail_runner_call(const std::string& text) {
    timbre::api_call_void(Unit::runner, [&] { timbre::fail(TIMBRE_ERROR_FORMAT, "%s", text.c_str()); });
}

TEST(Frame, VersionIsTheProjectVersion) {
    ASSERT_NE(timbre_version(), nullptr);
    EXPECT_STREQ(timbre_version(), TIMBRE_VERSION_TEXT);
}

TEST(Frame, FreeReleasesHeapBlocksAndAcceptsNull) {
    // A block this large is mapped on its own, so its release shows at once.
    constexpr size_t kBytes = size_t{64} << 20;
    // hblkhd is glibc's byte total for blocks obtained by mmap, so it rises by at least 64 MiB
    // here and falls again only if torch_free really released the block.
    const size_t before = mallinfo2().hblkhd;
    void* block = std::malloc(kBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBytes);
    if (mallinfo2().hblkhd < before + kBytes) {
        std::free(block);
        GTEST_SKIP() << "this allocator (a sanitizer's) does not report mapped blocks";
    }
    StderrCapture capture;
    torch_free(block);
    EXPECT_LT(mallinfo2().hblkhd, before + kBytes);
    torch_free(nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(capture.text(), "");
}

TEST(Frame, FailureStoresAndLogsTaggedLine) {
    StderrCapture capture;
    timbre::api_call_void(Unit::runner, [] { timbre::fail(TIMBRE_ERROR_FORMAT, "bad %s %d", "thing", 7); });
    ASSERT_NE(torch_get_last_error(), nullptr);
    EXPECT_STREQ(torch_get_last_error(), "bad thing 7");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: bad thing 7\n");
    timbre::clear_unit_error(Unit::runner);
    EXPECT_EQ(torch_get_last_error(), nullptr);
}

TEST(Frame, LongErrorIsCutTo2047Characters) {
    // Of 3000 characters the first 2047 are kept, and the log line carries the same cut text, not
    // the full one.
    std::string long_text(3000, 'x');
    StderrCapture capture;
    fail_runner_call(long_text);
    ASSERT_NE(torch_get_last_error(), nullptr);
    EXPECT_EQ(std::strlen(torch_get_last_error()), 2047u);
    EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: " + std::string(2047, 'x') + "\n");
    timbre::clear_unit_error(Unit::runner);
}

TEST(Frame, ErrorTextsArePerThread) {
    StderrCapture capture;
    fail_runner_call("failure on this thread");
    // A non-null start value proves that the other thread did read a null text, and did not merely
    // leave the variable alone.
    const char* seen_elsewhere = "unset";
    std::thread other([&] { seen_elsewhere = torch_get_last_error(); });
    other.join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_STREQ(torch_get_last_error(), "failure on this thread");
    timbre::clear_unit_error(Unit::runner);
}

TEST(Frame, DeviceIsDecidedOnceForAllThreads) {
    std::vector<const char*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = torch_get_device(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The set compares addresses, not characters: one entry means that all 16 threads got the same
    // stored string.
    std::set<const char*> distinct(seen.begin(), seen.end());
    ASSERT_EQ(distinct.size(), 1u);
    const char* device = *distinct.begin();
    EXPECT_STREQ(device, torch_cuda_available() ? "cuda" : "cpu");
    EXPECT_EQ(torch_get_device(), device);
}

} // namespace
