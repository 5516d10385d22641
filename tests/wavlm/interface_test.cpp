#include <string>
#include <thread>

#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"
#include "wavlm/wavlm_error.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

TEST(WavLMInterface, NullPathFails) {
    StderrCapture capture;
    EXPECT_EQ(wavlm_load(nullptr, 0), nullptr);
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: NULL path\n");
    ASSERT_NE(wavlm_get_last_error(), nullptr);
    EXPECT_STREQ(wavlm_get_last_error(), "NULL path");
}

TEST(WavLMInterface, MissingFileFailsBeforeBuildingTheNetwork) {
    TempDir dir;
    const std::string path = dir.path("absent.pt");
    StderrCapture capture;
    EXPECT_EQ(wavlm_load(path.c_str(), 0), nullptr);
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: Not found: " + path + "\n");
    EXPECT_EQ(std::string(wavlm_get_last_error()), "Not found: " + path);
}

TEST(WavLMInterface, ErrorTextIsPerThreadAndNothingEmptiesIt) {
    {
        StderrCapture capture;
        timbre::wavlm::set_wavlm_error("first %d", 1);
    }
    const char* elsewhere = "unset";
    std::thread other([&] { elsewhere = wavlm_get_last_error(); });
    other.join();
    EXPECT_EQ(elsewhere, nullptr);
    wavlm_unload(nullptr);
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
    int32_t dim = -7;
    int32_t frames = -9;
    struct Case {
        const char* what;
        WavLMContext* context;
        const float* samples;
        int32_t count;
        int32_t* dim;
        int32_t* frames;
    };
    const Case cases[] = {
        {"null handle", nullptr, samples, 4, &dim, &frames},
        {"null samples", &context, nullptr, 4, &dim, &frames},
        {"zero count", &context, samples, 0, &dim, &frames},
        {"negative count", &context, samples, -3, &dim, &frames},
        {"null width", &context, samples, 4, nullptr, &frames},
        {"null frames", &context, samples, 4, &dim, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture capture;
        EXPECT_EQ(wavlm_extract_features(c.context, c.samples, c.count, c.dim, c.frames), nullptr);
        EXPECT_EQ(capture.text(), "[wavlm] ERROR: Bad args\n");
        EXPECT_STREQ(wavlm_get_last_error(), "Bad args");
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
    EXPECT_EQ(dim, 0);
    EXPECT_EQ(frames, 0);
    const std::string text = wavlm_get_last_error();
    EXPECT_EQ(text.rfind("Extract failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("empty ModuleHolder"), std::string::npos) << text;
    EXPECT_EQ(capture.text(), "[wavlm] ERROR: " + text + "\n");
}

} // namespace
