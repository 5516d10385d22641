// Several threads at once on one handle, and per-thread failure texts.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::reliability {
namespace {

using test::StderrCapture;
using test::TempDir;

// Serves as both the thread count and the input count in the TorchScript test, so indices taken
// modulo it reach each input.
constexpr int kThreads = 4;

// Copies the library's buffer into a vector and hands the buffer back through torch_free, so
// callers hold no library memory. A null result becomes an empty vector, which the callers notice
// as a wrong size.
std::vector<float> infer(TorchModel* model, const std::vector<float>& input) {
    int32_t out_length = 0;
    float* output = torch_inference(model, input.data(), static_cast<int32_t>(input.size()), &out_length);
    if (output == nullptr) {
        return {};
    }
    std::vector<float> values(output, output + out_length);
    torch_free(output);
    return values;
}

// Compares bytes rather than float values: 0.0 and -0.0 differ, and a NaN equals itself if its
// bits match. Two empty vectors count as identical, so the caller first asserts the size of its
// reference results.
bool bit_identical(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Run as its own process (as ctest runs each test), the threads make the
// first calls and race to store the answer.
TEST(Concurrency, DeviceNameRacedFromManyThreadsIsOnePointer) {
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<const char*> seen(32, nullptr);
    run_together(32, [&](int i) { seen[static_cast<size_t>(i)] = torch_get_device(); });
    // The set holds addresses, not texts, so one element means that the 32 calls returned the same
    // pointer, not merely equal strings.
    const std::set<const char*> distinct(seen.begin(), seen.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), torch_get_device());
    EXPECT_STREQ(*distinct.begin(), torch_cuda_available() ? "cuda" : "cpu");
}

TEST(Concurrency, TorchScriptInferenceOnOneHandleMatchesOneThread) {
    TempDir dir;
    torch::jit::Module module("Mixer");
    torch::manual_seed(5);
    module.register_parameter("weight", torch::randn({64, 256}), false);
    // Each row of 256 samples times the transposed 64x256 weight gives 64 values. Adding h.sum()
    // makes each output depend on the whole input, so a mix-up between concurrent calls would show
    // across the result.
    module.define(
        "def forward(self, x):\n"
        "    h = torch.tanh(torch.matmul(x.reshape([-1, 256]), self.weight.t()))\n"
        "    return torch.softmax(h, 1) + h.sum()\n");
    const std::string path = dir.path("mixer.pt");
    module.save(path);
    StderrCapture quiet;
    TorchModel* model = torch_load_model(path.c_str(), 0);
    ASSERT_NE(model, nullptr);

    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> alone;
    for (int i = 0; i < kThreads; ++i) {
        // 256 * 32 samples reshape to 32 rows, and 64 outputs per row give the 2048 values
        // asserted below.
        inputs.push_back(test_samples(256 * 32, static_cast<uint32_t>(100 + i)));
        alone.push_back(infer(model, inputs.back()));
        ASSERT_EQ(alone.back().size(), 32u * 64u);
    }
    // The outer vector has its final size before the threads run; each thread appends to its own
    // inner vector alone.
    std::vector<std::vector<std::vector<float>>> together(kThreads);
    run_together(kThreads, [&](int i) {
        for (int round = 0; round < 20; ++round) {
            // Threads rotate through the inputs: thread 1 in round 3 takes input (1 + 3) % 4 = 0.
            // The comparison below must use the same formula to find the matching reference.
            together[static_cast<size_t>(i)].push_back(infer(model, inputs[static_cast<size_t>((i + round) % kThreads)]));
        }
    });
    for (int i = 0; i < kThreads; ++i) {
        for (int round = 0; round < 20; ++round) {
            EXPECT_TRUE(bit_identical(together[static_cast<size_t>(i)][static_cast<size_t>(round)],
                                      alone[static_cast<size_t>((i + round) % kThreads)]))
                << "thread " << i << " round " << round;
        }
    }
    torch_unload_model(model);
}

// Thread A fails, then thread B looks (nothing of A's), fails in its own way,
// and A still sees its own text.
struct TextsSeen {
    std::string a_after_failure;
    std::string b_before_failure;
    std::string b_after_failure;
    std::string a_after_b;
};

// A std::string must not be built from a null pointer, so "no failure yet" becomes a text that can
// be compared.
std::string text_or_none(const char* text) { return text != nullptr ? text : "(none)"; }

// Runs the two failures in a fixed order: turn 1 lets B look and fail, turn 2 sends A back to read
// again, and turn 3 lets B finish. Both threads write to locals by reference, so they are joined
// before the return.
TextsSeen alternate_failures(const std::function<void()>& fail_a, const std::function<void()>& fail_b,
                             const std::function<const char*()>& text) {
    TextsSeen seen;
    TakingTurns turns;
    std::thread a([&] {
        fail_a();
        seen.a_after_failure = text_or_none(text());
        turns.pass_to(1);
        turns.wait_for(2);
        seen.a_after_b = text_or_none(text());
        turns.pass_to(3);
    });
    std::thread b([&] {
        turns.wait_for(1);
        seen.b_before_failure = text_or_none(text());
        fail_b();
        seen.b_after_failure = text_or_none(text());
        turns.pass_to(2);
        // Keeps B's thread alive until A has read its text for the second time.
        turns.wait_for(3);
    });
    a.join();
    b.join();
    return seen;
}

TEST(Concurrency, FailureTextsStayWithTheirThreads) {
    TempDir dir;
    const std::string missing = dir.path("missing");
    struct UnitCase {
        const char* unit;
        std::function<void()> fail_a;
        std::function<void()> fail_b;
        std::function<const char*()> text;
        std::string a_text;
        std::string b_text;
    };
    const std::vector<UnitCase> units = {
        {"runner", [] { torch_load_model(nullptr, 0); }, [&] { torch_load_model(missing.c_str(), 0); },
         torch_get_last_error, "model_path is NULL", missing + ": cannot open: No such file or directory"},
        {"wavlm", [] { wavlm_load(nullptr, 0); }, [&] { wavlm_load(missing.c_str(), 0); }, wavlm_get_last_error,
         "NULL path", "Not found: " + missing},
        {"freevc", [] { freevc_load(nullptr, nullptr, 0); }, [&] { freevc_load(missing.c_str(), nullptr, 0); },
         freevc_get_last_error, "NULL path", "Cannot open manifest " + missing + ": No such file or directory"},
    };
    StderrCapture quiet;
    // Each unit gets two fresh threads, so B starts without a text from the case before.
    for (const auto& u : units) {
        const TextsSeen seen = alternate_failures(u.fail_a, u.fail_b, u.text);
        EXPECT_EQ(seen.a_after_failure, u.a_text) << u.unit;
        EXPECT_EQ(seen.b_before_failure, "(none)") << u.unit;
        EXPECT_EQ(seen.b_after_failure, u.b_text) << u.unit;
        EXPECT_EQ(seen.a_after_b, u.a_text) << u.unit;
    }
}

// Many threads failing at once, each with a text of its own length.
TEST(Concurrency, SimultaneousFailuresKeepTheirOwnTexts) {
    TempDir dir;
    std::vector<std::string> seen(16);
    std::vector<std::string> paths;
    for (int i = 0; i < 16; ++i) {
        // The names grow by 50 characters per thread, from 8 to 758. Where a file name may have
        // 255 bytes, thread 5 with 258 is the first to exceed it.
        paths.push_back(dir.path("missing-" + std::string(static_cast<size_t>(i * 50), 'x')));
    }
    StderrCapture quiet;
    run_together(16, [&](int i) {
        for (int round = 0; round < 50; ++round) {
            torch_load_model(paths[static_cast<size_t>(i)].c_str(), 0);
            wavlm_load(paths[static_cast<size_t>(i)].c_str(), 0);
            freevc_load(paths[static_cast<size_t>(i)].c_str(), nullptr, 0);
        }
        // Read inside the thread, because the texts belong to the thread that failed.
        seen[static_cast<size_t>(i)] = text_or_none(torch_get_last_error()) + "|" + text_or_none(wavlm_get_last_error()) +
                                       "|" + text_or_none(freevc_get_last_error());
    });
    for (int i = 0; i < 16; ++i) {
        const std::string& path = paths[static_cast<size_t>(i)];
        // Why the system cannot open it: missing, or its name too long.
        const bool too_long = ::access(path.c_str(), F_OK) != 0 && errno == ENAMETOOLONG;
        const std::string reason = std::strerror(too_long ? ENAMETOOLONG : ENOENT);
        // The wavlm unit words a missing file differently from one that cannot be opened, while
        // the other two units keep one wording and change just the reason.
        const std::string wavlm = too_long ? "Cannot open " + path + ": " + reason : "Not found: " + path;
        EXPECT_EQ(seen[static_cast<size_t>(i)],
                  path + ": cannot open: " + reason + "|" + wavlm + "|Cannot open manifest " + path + ": " + reason)
            << "thread " << i;
    }
}

} // namespace
} // namespace timbre::reliability
