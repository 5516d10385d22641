// Helpers of the reliability tests: resident-memory plateaus, failure tables,
// threads started together, file-size limits and the inputs they share.
#pragma once

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "support/test_support.h"
#include "timbre.h"

namespace timbre::reliability {

// Resident set size of this process in bytes, after handing freed heap pages
// back to the system so that only memory still in use is counted.
inline int64_t resident_bytes() {
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    int64_t total_pages = 0;
    int64_t resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory after the second round and after the last one. The first
// rounds pay for one-time set-up (framework caches, allocator arenas); what
// grows after them is what every round leaves behind.
struct Plateau {
    int64_t after_warm_up = 0;
    int64_t after_last = 0;
    int64_t growth() const { return after_last - after_warm_up; }
};

inline Plateau measure_plateau(int rounds, const std::function<void(int)>& round) {
    Plateau plateau;
    for (int i = 0; i < rounds; ++i) {
        round(i);
        if (i == 1) {
            plateau.after_warm_up = resident_bytes();
        }
    }
    plateau.after_last = resident_bytes();
    return plateau;
}

inline std::string megabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

inline ::testing::AssertionResult stays_within(const Plateau& plateau, int64_t bound) {
    std::printf("resident memory: %s after warm-up, growth %s (bound %s)\n", megabytes(plateau.after_warm_up).c_str(),
                megabytes(plateau.growth()).c_str(), megabytes(bound).c_str());
    if (plateau.growth() < bound) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "resident memory grew by " << megabytes(plateau.growth()) << " (from "
                                         << megabytes(plateau.after_warm_up) << " to "
                                         << megabytes(plateau.after_last) << "), bound " << megabytes(bound);
}

// Runs `body(i)` on `count` threads released together, so that their calls
// overlap; joins them all.
inline void run_together(int count, const std::function<void(int)>& body) {
    std::mutex mutex;
    std::condition_variable go;
    int waiting = 0;
    bool released = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                go.notify_all();
                go.wait(lock, [&] { return released; });
            }
            body(i);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return waiting == count; });
        released = true;
    }
    go.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

// Two threads taking turns: a step of one, then a step of the other.
class TakingTurns {
public:
    void wait_for(int turn) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == turn; });
    }
    void pass_to(int turn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            turn_ = turn;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int turn_ = 0;
};

// While alive, writes past `bytes` in any file fail with EFBIG instead of
// raising SIGXFSZ: a disk that fills up part-way through a regular file.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

// A TorchScript model: forward(x) = x * scale + shift, scale a parameter of
// `weights` floats (so that a leaked model is a leak of measurable size).
inline std::string save_scaling_model(const test::TempDir& dir, const std::string& name, int64_t weights) {
    torch::jit::Module module("Scaling");
    module.register_parameter("scale", torch::linspace(0.5, 1.5, weights), false);
    module.register_parameter("shift", torch::tensor({0.25f}), false);
    module.define("def forward(self, x):\n    return x * self.scale[0:x.size(1)] + self.shift\n");
    const std::string path = dir.path(name);
    module.save(path);
    return path;
}

// `count` samples of a deterministic chirp with a little noise, in [-0.5, 0.5].
inline std::vector<float> test_samples(int32_t count, uint32_t seed = 7) {
    std::vector<float> samples(static_cast<size_t>(count));
    uint32_t noise = seed;
    for (int32_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        samples[static_cast<size_t>(i)] =
            static_cast<float>(0.4 * std::sin(2 * M_PI * (150.0 + 200.0 * t) * t) + 0.05 * ((noise >> 8) / 8388608.0 - 1.0));
    }
    return samples;
}

// A 16-bit mono WAV file of `count` test samples.
inline void write_wav(const std::string& path, int32_t count, int32_t rate = 16000) {
    std::vector<float> samples = test_samples(count);
    const AudioData audio = audio_from_floats(samples.data(), count, rate, 1);
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
}

// The first `bytes` bytes of the file at `from`, written to `to`.
inline void write_prefix(const std::string& from, const std::string& to, size_t bytes) {
    std::vector<uint8_t> content = test::read_bytes(from);
    content.resize(std::min(bytes, content.size()));
    test::write_bytes(to, content);
}

} // namespace timbre::reliability
