#include "base/item_threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <ATen/ThreadLocalState.h>

namespace timbre {

void run_items_on_threads(int64_t count, int threads, const std::function<void(int64_t item)>& work) {
    const int team = static_cast<int>(std::min<int64_t>(std::clamp(threads, 1, kMostItemThreads), count));
    if (team <= 1) {
        for (int64_t item = 0; item < count; ++item) {
            work(item);
        }
        return;
    }
    // The caller's thread-local state of libtorch (no gradients, ...) on every thread.
    const at::ThreadLocalState caller_state;
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // Inside the region libtorch's own parallel loops, and oneDNN's, run on
    // the thread that meets them.
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (int64_t item = 0; item < count; ++item) {
        if (failed.load()) {
            continue;
        }
        try {
            const at::ThreadLocalStateGuard state(caller_state);
            work(item);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failed.exchange(true)) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace timbre
