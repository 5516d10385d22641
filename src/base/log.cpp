#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace timbre {
namespace {

constexpr std::size_t kLineBytes = 4096;

std::atomic<int32_t> g_level{TIMBRE_LOG_DEBUG};

// One lock around the sink, so that a line is never handed to a callback
// being replaced, and lines of different threads do not interleave.
std::mutex g_sink_mutex;
TimbreLogCallback g_callback = nullptr;
void* g_user_data = nullptr;

} // namespace

bool log_enabled(int32_t level) noexcept { return level <= g_level.load(std::memory_order_relaxed); }

void log_line(int32_t level, const char* format, ...) noexcept {
    if (!log_enabled(level)) {
        return;
    }
    char line[kLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    try {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        if (g_callback != nullptr) {
            g_callback(level, line, g_user_data);
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
    } catch (...) {
        // A lock that cannot be taken loses the line, never the call.
    }
}

void set_log_sink(TimbreLogCallback callback, void* user_data) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        g_callback = callback;
        g_user_data = callback != nullptr ? user_data : nullptr;
    } catch (...) {
    }
}

void set_log_level(int32_t level) noexcept { g_level.store(level, std::memory_order_relaxed); }

} // namespace timbre
