// Items shared out over the OpenMP pool: each done once whatever the thread
// count, each thread running libtorch's operators on itself alone with the
// caller's gradient mode, and the first failure rethrown to the caller.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/item_threads.h"

namespace timbre {
namespace {

TEST(ItemThreads, EachItemRunsOnceOnAtMostTheThreadsGiven) {
    for (const int threads : {0, 1, 3, 64}) {
        std::vector<std::atomic<int>> runs(40);
        std::mutex seen_mutex;
        std::set<std::thread::id> seen;
        run_items_on_threads(static_cast<int64_t>(runs.size()), threads, [&](int64_t item) {
            ++runs[static_cast<size_t>(item)];
            const std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(std::this_thread::get_id());
        });
        for (const auto& count : runs) {
            EXPECT_EQ(count.load(), 1) << threads << " threads";
        }
        EXPECT_LE(seen.size(), static_cast<size_t>(std::clamp(threads, 1, kMostItemThreads))) << threads << " threads";
        if (threads <= 1) {
            EXPECT_EQ(*seen.begin(), std::this_thread::get_id()) << "a thread was started for one";
        }
    }
}

TEST(ItemThreads, ThreadsTakeTheCallersGradientModeAndOneOpenMPThread) {
    const torch::NoGradGuard no_grad;
    std::atomic<int> with_gradients{0};
    std::atomic<int> pooled{0};
    const int pool = at::get_num_threads();
    at::set_num_threads(4); // a pool to split the loops below, were it used
    run_items_on_threads(8, 4, [&](int64_t) {
        with_gradients += torch::GradMode::is_enabled() ? 1 : 0;
        // A loop that a pool would split: on one thread it is one piece.
        at::parallel_for(0, 1000, 1, [&](int64_t begin, int64_t end) { pooled += begin != 0 || end != 1000 ? 1 : 0; });
        // An in-place change of a tensor that requires gradients, which only no-grad mode allows.
        torch::Tensor leaf = torch::zeros({4}, torch::requires_grad());
        leaf.add_(1.0);
    });
    at::set_num_threads(pool);
    EXPECT_EQ(with_gradients.load(), 0);
    EXPECT_EQ(pooled.load(), 0);
}

TEST(ItemThreads, TheFirstFailureReachesTheCaller) {
    std::atomic<int> begun{0};
    try {
        run_items_on_threads(1000, 4, [&](int64_t item) {
            ++begun;
            if (item == 3) {
                throw std::runtime_error("item 3 failed");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        FAIL() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 3 failed");
    }
    EXPECT_LT(begun.load(), 1000) << "the items after the failure all ran";
}

} // namespace
} // namespace timbre
