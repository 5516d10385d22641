/*
 * Decides whether bfloat16 work can run on this CPU, and words the refusal when it cannot.
 * cpu_runs_bfloat16 joins the environment switch, the CPUID and register-state probe, and the
 * oneDNN check; require_cpu_bfloat16 repeats the first two to choose its message.
 * cpu_has_avx512_bf16 stands apart, with a cached compiler builtin check that ignores the switch.
 */
#include "base/bfloat16_support.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <ATen/Context.h>

#include "base/status.h"

namespace timbre {
namespace {

constexpr unsigned kAvx512FoundationBit = 1u << 16; // leaf 7.0 EBX
constexpr unsigned kAvx512Bfloat16Bit = 1u << 5;    // leaf 7.1 EAX
constexpr unsigned kOsSavesStateBit = 1u << 27;     // leaf 1 ECX: XGETBV usable
// XCR0: SSE, AVX, opmask, upper halves of ZMM0-15 and ZMM16-31 saved by the system.
constexpr uint64_t kAvx512StateBits = 0xe6;

// Unset, empty and "0" all leave the CPU visible. The variable is read at each call, so a change
// takes effect within the process.
bool hidden_for_tests() {
    const char* value = std::getenv(kHideBfloat16Variable);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool instructions_present() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // This bit must be tested before XGETBV runs, which raises an illegal-instruction fault where
    // the system has not enabled it.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & kOsSavesStateBit) == 0) {
        return false;
    }
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const uint64_t saved = (static_cast<uint64_t>(high) << 32) | low;
    if ((saved & kAvx512StateBits) != kAvx512StateBits) {
        return false;
    }
    // Subleaf 0 returns the highest valid subleaf in EAX, so `a < 1` means that subleaf 1, read
    // next, does not exist.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & kAvx512FoundationBit) == 0 || a < 1) {
        return false;
    }
    __get_cpuid_count(7, 1, &a, &b, &c, &d);
    return (a & kAvx512Bfloat16Bit) != 0;
}

} // namespace

bool cpu_runs_bfloat16() { return !hidden_for_tests() && instructions_present() && at::hasMKLDNN(); }

bool cpu_has_avx512_bf16() {
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16");
    return present;
}

void require_cpu_bfloat16() {
    if (cpu_runs_bfloat16()) {
        return;
    }
    // With the switch off and the instructions present, oneDNN is the one condition left that can
    // have failed.
    if (!hidden_for_tests() && instructions_present()) {
        fail(TIMBRE_ERROR_UNSUPPORTED,
             "bfloat16 precision needs libtorch with oneDNN, which this build's libtorch lacks; load in float32");
    }
    fail(TIMBRE_ERROR_UNSUPPORTED,
         "bfloat16 precision needs a CPU with AVX-512 BF16 instructions, which this CPU lacks; load in float32");
}

} // namespace timbre
