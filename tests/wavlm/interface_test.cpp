/*
 * Exercises the C interface's loading, unloading and feature extraction on calls that fail or do
 * nothing, so no checkpoint and no working network is needed. Each failure is looked at from
 * several sides: the return value, the status and text kept for the calling thread, often the line
 * on stderr, and for extraction the out values. That state outlives a call, so the checks must
 * come right after the call they are about. A StderrCapture is set up before the failing call so
 * that the line lands in it.
 */
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// word that then fails the comparison as an ordinary mismatch.
std::string text_or_none(const char* text) { return text != nullptr ? text : "(none)"; }

// The thread's outcome of the last call and the unit's own text agree.
void expect_failure(TimbreStatus status, const std::string& text) {
    EXPECT_EQ(timbre_last_status(), status);
    EXPECT_EQ(text_or_none(timbre_last_error()), text);
    EXPECT_EQ(text_or_none(wavlm_get_last_error()), text);
}

TEST(WavLMInterface, NullPathFails) {
    StderrCapture capture;
    EXPECT_EQ(wavlm_load(nullptr, 0), nullptr);
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: NULL path\n");
    expect_failure(TIMBRE_ERROR_INVALID_ARGUMENT, "NULL path");
}

TEST(WavLMInterface, MissingFileFailsBeforeBuildingTheNetwork) {
    TempDir dir;
    const std::string path = dir.path("absent.pt");
    StderrCapture capture;
    EXPECT_EQ(wavlm_load(path.c_str(), 0), nullptr);
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: Not found: " + path + "\n");
    expect_failure(TIMBRE_ERROR_IO, "Not found: " + path);
}

TEST(WavLMInterface, FileThatIsNoCheckpointIsAFormatErrorWithItsReason) {
    TempDir dir;
    const std::string path = dir.path("text.pt");
    timbre::test::write_text(path, "not a checkpoint at all");
    StderrCapture quiet;
    EXPECT_EQ(wavlm_load(path.c_str(), 0), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    const std::string text = text_or_none(wavlm_get_last_error());
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the prefix is not compared word for word; the next check asks only that there is one.
    EXPECT_EQ(text.rfind("Failed to load state dict: " + path + ": ", 0), 0u) << text;
    EXPECT_GT(text.size(), ("Failed to load state dict: " + path + ": ").size()) << text;
}

// The options are checked before the file is looked at: the path here does
// not exist, so any other outcome than the refusal would be "Not found".
TEST(WavLMInterface, LoadOptionsAreCheckedFirst) {
    TempDir dir;
    const std::string absent = dir.path("absent.pt");
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    struct Case {
        const char* name;
        void (*change)(TimbreLoadOptions&);
        TimbreStatus status;
        std::string text;
    };
    // Each row makes one change to valid options. The first two rows are accepted and so get as
    // far as the missing file, which shows that the refusals in the others come from the changed
    // field.
    const std::vector<Case> cases = {
        {"defaults", [](TimbreLoadOptions&) {}, TIMBRE_ERROR_IO, "Not found: " + absent},
        {"CUDA", [](TimbreLoadOptions& o) { o.device = TIMBRE_DEVICE_CUDA; }, TIMBRE_ERROR_IO, "Not found: " + absent},
        {"struct_size 0", [](TimbreLoadOptions& o) { o.struct_size = 0; }, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Load options: struct_size is 0, expected " + std::to_string(sizeof(TimbreLoadOptions)) +
             " (fill the record with timbre_load_options_init)"},
        {"struct_size one more", [](TimbreLoadOptions& o) { o.struct_size += 1; }, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Load options: struct_size is " + std::to_string(sizeof(TimbreLoadOptions) + 1) + ", expected " +
             std::to_string(sizeof(TimbreLoadOptions)) + " (fill the record with timbre_load_options_init)"},
        {"device 2", [](TimbreLoadOptions& o) { o.device = 2; }, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Load options: device is 2, expected 0 (CPU) or 1 (CUDA)"},
    };
    StderrCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's change from leaking into the next.
        TimbreLoadOptions changed = options;
        c.change(changed);
        EXPECT_EQ(wavlm_load_with_options(absent.c_str(), &changed), nullptr);
        expect_failure(c.status, c.text);
    }
    // NULL options are the defaults; a NULL path is refused as by wavlm_load.
    EXPECT_EQ(wavlm_load_with_options(absent.c_str(), nullptr), nullptr);
    expect_failure(TIMBRE_ERROR_IO, "Not found: " + absent);
    EXPECT_EQ(wavlm_load_with_options(nullptr, nullptr), nullptr);
    expect_failure(TIMBRE_ERROR_INVALID_ARGUMENT, "NULL path");
}

TEST(WavLMInterface, ErrorTextIsPerThreadAndNothingEmptiesIt) {
    {
        // The inner scope ends the capture once the failure is recorded; only the stored text
        // matters from here on.
        StderrCapture capture;
        timbre::record_failure(timbre::Unit::wavlm, TIMBRE_ERROR_IO, "first 1");
    }
    // The starting value is not null, so the null expected below must have come from the other
    // thread's call. The join orders that write before the read.
    const char* elsewhere = "unset";
    std::thread other([&] { elsewhere = wavlm_get_last_error(); });
    other.join();
    EXPECT_EQ(elsewhere, nullptr);
    wavlm_unload(nullptr);
    // Status and text part ways here: after the unload the status is OK, while the text of the
    // earlier failure is still there to read.
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_STREQ(wavlm_get_last_error(), "first 1");
}

TEST(WavLMInterface, UnloadNullWritesNothing) {
    StderrCapture capture;
    wavlm_unload(nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST(WavLMInterface, BadArgumentsLeaveOutValuesUntouched) {
    WavLMContext context; // never reached: the arguments are refused first
    const float samples[4] = {0.0f, 0.1f, 0.2f, 0.3f};
    // Values that no successful call would give, so a write to either one shows.
    int32_t dim = -7;
    int32_t frames = -9;
    struct Case {
        const char* text;
        WavLMContext* context;
        const float* samples;
        int32_t count;
        int32_t* dim;
        int32_t* frames;
    };
    // Each row spoils a single argument and leaves the others valid, so the text can only be about
    // that one.
    const Case cases[] = {
        {"context is NULL", nullptr, samples, 4, &dim, &frames},
        {"samples is NULL", &context, nullptr, 4, &dim, &frames},
        {"count is 0 (must be positive)", &context, samples, 0, &dim, &frames},
        {"count is -3 (must be positive)", &context, samples, -3, &dim, &frames},
        {"out_dim is NULL", &context, samples, 4, nullptr, &frames},
        {"out_frames is NULL", &context, samples, 4, &dim, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StderrCapture capture;
        EXPECT_EQ(wavlm_extract_features(c.context, c.samples, c.count, c.dim, c.frames), nullptr);
        EXPECT_EQ(capture.text(), "[wavlm] ERROR: " + std::string(c.text) + "\n");
        expect_failure(TIMBRE_ERROR_INVALID_ARGUMENT, c.text);
        EXPECT_EQ(dim, -7);
        EXPECT_EQ(frames, -9);
    }
}

TEST(WavLMInterface, ForwardFailureZeroesOutValues) {
    WavLMContext context; // holds no network, so the forward throws
    const std::vector<float> samples(800, 0.5f);
    int32_t dim = -7;
    int32_t frames = -9;
    StderrCapture capture;
    EXPECT_EQ(wavlm_extract_features(&context, samples.data(), 800, &dim, &frames), nullptr);
    // Unlike refused arguments, which leave the out values alone, a failure during the forward
    // sets both to 0, so a caller never reads stale sizes beside a null block.
    EXPECT_EQ(dim, 0);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    const std::string text = wavlm_get_last_error();
    EXPECT_EQ(text.rfind("Extract failed: ", 0), 0u) << text;
    // This part of the text is libtorch's own, from using a module holder that has no module, and
    // shows that the cause of the exception is passed on to the caller.
    EXPECT_NE(text.find("empty ModuleHolder"), std::string::npos) << text;
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: " + text + "\n");
}

} // namespace
