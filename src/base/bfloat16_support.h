// Whether this machine runs bfloat16 products natively, asked once per load
// in bfloat16 precision: there is no slow fallback.
#pragma once

namespace timbre {

// Set (to anything but "0") in the environment, the CPU is taken to lack
// bfloat16 instructions: the tests' way to reach the refusal on any machine.
inline constexpr const char* kHideBfloat16Variable = "TIMBRE_TEST_HIDE_BFLOAT16";

// True when the CPU has the AVX-512 BF16 instructions, the system saves the
// AVX-512 registers, and the framework has oneDNN, which uses them.
bool cpu_runs_bfloat16();

// Throws UNSUPPORTED with the reason when cpu_runs_bfloat16() is false.
void require_cpu_bfloat16();

// True when the CPU has AVX-512 F, BW, VL and BF16, which the library's own
// bfloat16 kernels are built for (where false, their callers take the
// framework's operators). The switch above does not hide these.
bool cpu_has_avx512_bf16();

} // namespace timbre
