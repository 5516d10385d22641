// The library's one thread count, shared by libtorch's intra-op pool and the
// BLAS pool, and the per-thread step that keeps every calling thread on it.
#pragma once

namespace timbre {

// The most threads a count may ask for: kThreadsPerProcessor per processor
// the machine has, and never fewer than kMinThreadLimit.
constexpr long kThreadsPerProcessor = 4;
constexpr long kMinThreadLimit = 64;

// Uses `count` threads from now on (0: the process default); count >= 0.
// Throws INVALID_ARGUMENT, saying the bound, for a count past it.
void choose_thread_count(int count);

// The count chosen, or the default that the first network load applies.
int thread_count_in_force();

// Called on entry of every network load and run: applies the default once
// when nobody chose a count, and sets the calling thread's OpenMP count
// (kept per thread) when it differs from the one in force.
void follow_thread_count();

// For its lifetime, the calling thread runs libtorch's operators and the
// BLAS on `kSmallStageThreads` threads, then returns to the count it had.
// For stages too small to share out (the speaker encoder's LSTM over one
// recording, the mel front-end, the trim): on many threads they ran no faster
// on an idle machine and many times slower on a busy one, where each step
// waits for every thread of the pool (bench/speaker_embedding). Other
// threads, and the calling thread's later calls, keep the pool's count; the
// pool itself is not resized.
class SmallStageThreads {
public:
    SmallStageThreads();
    ~SmallStageThreads();
    SmallStageThreads(const SmallStageThreads&) = delete;
    SmallStageThreads& operator=(const SmallStageThreads&) = delete;

private:
    int openmp_before_;
    int mkl_before_;
};

// The count SmallStageThreads runs on, measured fastest.
constexpr int kSmallStageThreads = 1;

} // namespace timbre
