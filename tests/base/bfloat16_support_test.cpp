// The bfloat16 check: the CPU's own answer, the tests' switch that hides it,
// and the load options that ask for it.
#include <cstdlib>
#include <fstream>
#include <string>

#include <ATen/Context.h>
#include <gtest/gtest.h>

#include "base/bfloat16_support.h"
#include "base/load_options.h"
#include "base/status.h"

namespace {

// The kernel's account of the CPU, independent of the library's cpuid reading.
bool cpuinfo_lists_bfloat16() {
    // If the file can't be opened, the loop doesn't run and the answer is false.
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("flags", 0) == 0) {
            // The spaces make this a whole-word match, and the one appended to the line lets the
            // flag match even when it comes last.
            return (line + " ").find(" avx512_bf16 ") != std::string::npos;
        }
    }
    return false;
}

// Sets the variable for the length of a scope. The destructor removes it and doesn't bring back an
// earlier value.
class HiddenBfloat16 {
public:
    explicit HiddenBfloat16(const char* value) { setenv(timbre::kHideBfloat16Variable, value, 1); }
    ~HiddenBfloat16() { unsetenv(timbre::kHideBfloat16Variable); }
};

TEST(Bfloat16Support, AgreesWithTheKernelsCpuFlags) {
    // Clears a value inherited from the environment, so the first comparison sees the real CPU.
    unsetenv(timbre::kHideBfloat16Variable);
    // The CPU flag alone isn't enough: ATen must also have been built with MKLDNN.
    EXPECT_EQ(timbre::cpu_runs_bfloat16(), cpuinfo_lists_bfloat16() && at::hasMKLDNN());
    const HiddenBfloat16 zero("0"); // "0" hides nothing
    EXPECT_EQ(timbre::cpu_runs_bfloat16(), cpuinfo_lists_bfloat16() && at::hasMKLDNN());
}

TEST(Bfloat16Support, HiddenInstructionsAreRefusedAsUnsupported) {
    const HiddenBfloat16 hidden("1");
    EXPECT_FALSE(timbre::cpu_runs_bfloat16());
    try {
        timbre::require_cpu_bfloat16();
        // Reached just when nothing was thrown, which would otherwise let the test pass unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const timbre::Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_UNSUPPORTED);
        EXPECT_NE(std::string(e.what()).find("bfloat16"), std::string::npos) << e.what();
    }
}

TEST(Bfloat16Support, LoadOptionsCarryThePrecision) {
    TimbreLoadOptions options{};
    options.struct_size = sizeof(TimbreLoadOptions);
    options.precision = TIMBRE_PRECISION_BFLOAT16;
    EXPECT_TRUE(timbre::checked_load_options(&options).bfloat16());
    options.precision = TIMBRE_PRECISION_FLOAT32;
    EXPECT_FALSE(timbre::checked_load_options(&options).bfloat16());
    // A null pointer is accepted and stands for the defaults, which don't ask for bfloat16.
    EXPECT_FALSE(timbre::checked_load_options(nullptr).bfloat16());
}

} // namespace
