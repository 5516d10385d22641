// Loading in bfloat16 precision where the CPU cannot run it (simulated by the
// library's test switch): both loaders refuse at the C interface, naming why.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/bfloat16_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

// Hides bfloat16 support through an environment variable while a test runs. TearDown also runs
// after a failed assertion, so later tests in the same process do not inherit the setting.
class HiddenBfloat16 : public ::testing::Test {
protected:
    void SetUp() override { setenv(timbre::kHideBfloat16Variable, "1", 1); }
    void TearDown() override { unsetenv(timbre::kHideBfloat16Variable); }
};

TEST_F(HiddenBfloat16, BothLoadersRefuseAsUnsupported) {
    timbre::test::TempDir dir;
    const std::string file = dir.path("weights.bin");
    // The file exists but holds no weights, so only a refusal that comes before its content is
    // judged can give the status expected below.
    timbre::test::write_text(file, "never read\n");
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    options.precision = TIMBRE_PRECISION_BFLOAT16;

    struct Outcome {
        const char* name;
        bool loaded;
        TimbreStatus status;
        std::string text;
        std::string unit_text;
    };
    auto text_of = [](const char* text) { return std::string(text != nullptr ? text : "(none)"); };
    WavLMContext* wavlm = wavlm_load_with_options(file.c_str(), &options);
    // The status and both texts are copied right away, because the next library call, the unload
    // included, may replace them.
    const Outcome wavlm_outcome{"wavlm_load_with_options", wavlm != nullptr, timbre_last_status(),
                                text_of(timbre_last_error()), text_of(wavlm_get_last_error())};
    wavlm_unload(wavlm);
    FreeVCContext* freevc = freevc_load_with_options(file.c_str(), file.c_str(), &options);
    const Outcome freevc_outcome{"freevc_load_with_options", freevc != nullptr, timbre_last_status(),
                                 text_of(timbre_last_error()), text_of(freevc_get_last_error())};
    freevc_unload(freevc);

    for (const Outcome& outcome : {wavlm_outcome, freevc_outcome}) {
        SCOPED_TRACE(outcome.name);
        EXPECT_FALSE(outcome.loaded);
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_UNSUPPORTED);
        EXPECT_NE(outcome.text.find("bfloat16"), std::string::npos) << outcome.text;
        // The loader's own error function has to report the same text as the library-wide one.
        EXPECT_EQ(outcome.unit_text, outcome.text);
    }

    // float32 goes on to the file, which is no checkpoint.
    options.precision = TIMBRE_PRECISION_FLOAT32;
    // Only the precision differs from the first attempt. A failure with another status shows that
    // the refusals above came from the precision and not from the file.
    EXPECT_EQ(wavlm_load_with_options(file.c_str(), &options), nullptr);
    EXPECT_NE(timbre_last_status(), TIMBRE_ERROR_UNSUPPORTED);
    EXPECT_NE(timbre_last_status(), TIMBRE_OK);
}

} // namespace
