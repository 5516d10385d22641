// timbre_set_num_threads / timbre_get_num_threads: the count in force, and
// every thread that runs a network following it.
#include <dlfcn.h>

#include <future>
#include <string>
#include <thread>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/script.h>

#include "support/test_support.h"
#include "torchscript/script_models.h"
#include "timbre.h"
#include "base/core_count.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

// OpenBLAS's own count when OpenBLAS is loaded (the Debian libtorch), else -1.
int openblas_threads() {
    using Get = int (*)();
    auto get = reinterpret_cast<Get>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    return get != nullptr ? get() : -1;
}

class ThreadCount : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = timbre::test::save_forward(dir_, "double.pt", "torch.matmul(x.t(), x) * 2.0");
        StderrCapture quiet;
        model_ = torch_load_model(path_.c_str(), 0);
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override {
        StderrCapture quiet;
        torch_unload_model(model_);
        timbre_set_num_threads(0);
    }
    // Runs the model on the calling thread; the thread's count afterwards.
    int run_network() {
        const float input[64] = {1.0f};
        int32_t length = 0;
        float* output = torch_inference(model_, input, 64, &length);
        EXPECT_NE(output, nullptr) << torch_get_last_error();
        EXPECT_EQ(length, 64 * 64);
        torch_free(output);
        return at::get_num_threads();
    }

    TempDir dir_;
    std::string path_;
    TorchModel* model_ = nullptr;
};

TEST_F(ThreadCount, SetCountIsInForceAndZeroRestoresTheDefault) {
    const bool with_openblas = openblas_threads() > 0;
    for (int count : {3, 1, 6}) {
        ASSERT_EQ(timbre_set_num_threads(count), 0) << count;
        EXPECT_EQ(timbre_get_num_threads(), count);
        EXPECT_EQ(at::get_num_threads(), count);
        if (with_openblas) {
            EXPECT_EQ(openblas_threads(), count);
        }
        EXPECT_EQ(run_network(), count);
    }
    StderrCapture quiet;
    EXPECT_EQ(timbre_set_num_threads(-2), -1);
    EXPECT_EQ(timbre_get_num_threads(), 6) << "a refused count changes nothing";

    ASSERT_EQ(timbre_set_num_threads(0), 0);
    const int fallback = timbre::process_default_thread_count();
    EXPECT_EQ(timbre_get_num_threads(), fallback);
    EXPECT_EQ(run_network(), fallback);
}

// OpenMP keeps its count per thread: a thread that ran a network before the
// count changed, and a thread new to the library, both run on the new one.
TEST_F(ThreadCount, EveryCallingThreadFollowsTheCountInForce) {
    ASSERT_EQ(timbre_set_num_threads(2), 0);
    std::promise<int> first_run;
    std::promise<void> count_changed;
    std::promise<int> second_run;
    std::thread host([&] {
        first_run.set_value(run_network());
        count_changed.get_future().wait();
        second_run.set_value(run_network());
    });
    EXPECT_EQ(first_run.get_future().get(), 2);
    ASSERT_EQ(timbre_set_num_threads(5), 0);
    count_changed.set_value();
    EXPECT_EQ(second_run.get_future().get(), 5);
    host.join();

    int fresh = 0;
    std::thread newcomer([&] { fresh = run_network(); });
    newcomer.join();
    EXPECT_EQ(fresh, 5);
}

} // namespace
