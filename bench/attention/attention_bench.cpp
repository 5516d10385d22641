// attention_bench: one WavLM layer's attention (16 heads of 64, the gated
// position bias by offset, one value per side beyond 800 frames) over T
// frames, by each method: the fused kernel (its vector and portable forms),
// and on PyTorch 2 the framework's fused scaled_dot_product_attention in two
// ways: the whole bias rows of a block of queries as its mask (what the
// library ran before the fused kernel), and the far keys unmasked with the
// band under a small mask, merged by log-sum-exp. Prints GFLOP/s (4 T^2 E per
// call) as a markdown table of medians.
//
//   attention_bench [--frames 3000,15000] [--threads 4,15] [--rounds N]
//                   [--queries Q] [--keys K]
//
// Rounds interleave the methods, so a drifting machine load spreads over all alike.
#include <ATen/Parallel.h>
#include <torch/torch.h>
#include <torch/version.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/fused_attention.h"

namespace {

using timbre::kernels::AttentionKernel;
using timbre::kernels::AttentionTiles;
using timbre::kernels::GatedBias;

// Heads times dimension is E = 16 * 64 = 1024, the width that enters the FLOP count in main.
constexpr int64_t kHeads = 16;
constexpr int64_t kDim = 64;
// Offsets (key minus query) of 800 or more on either side share one bias value. With 800 frames or
// fewer each offset keeps its own.
constexpr int64_t kBand = 800;

std::vector<int64_t> numbers(const std::string& text) {
    std::vector<int64_t> out;
    std::stringstream in(text);
    std::string item;
    // "4,15" gives 4 and 15. An empty text gives an empty list, and an item that is no number
    // makes stoll throw.
    while (std::getline(in, item, ',')) {
        out.push_back(std::stoll(item));
    }
    return out;
}

struct Problem {
    torch::Tensor qkv; // [T, 3, H, D]
    torch::Tensor q, k, v;
    timbre::kernels::GatedBias bias;
};

Problem problem_of(int64_t frames) {
    // The fixed seed gives the same inputs whenever a length comes up again, so rounds and methods
    // time the same data.
    torch::manual_seed(1);
    Problem p;
    p.qkv = torch::randn({frames, 3, kHeads, kDim});
    // Views of [H, T, D] without a copy: neighbouring frames of one head lie 3 * 16 * 64 = 3072
    // floats apart in qkv.
    p.q = p.qkv.select(1, 0).transpose(0, 1);
    p.k = p.qkv.select(1, 1).transpose(0, 1);
    p.v = p.qkv.select(1, 2).transpose(0, 1);
    p.bias.gate = torch::rand({kHeads, frames}) + 1.0;
    torch::Tensor values = torch::randn({kHeads, 2 * frames - 1});
    // Entry i of values stands for offset i - (T - 1). At 3000 frames run is 2200: entries 0 to
    // 2199 are offsets -2999 to -800, and the last 2200 start at entry 3799, offset 800. Both runs
    // are flattened to their outermost value, which is what constant_beyond promises the kernel.
    const int64_t run = std::max<int64_t>(0, frames - kBand);
    if (run > 0) {
        values.narrow(1, 0, run).copy_(values.narrow(1, 0, 1).expand({kHeads, run}));
        values.narrow(1, 2 * frames - 1 - run, run).copy_(values.narrow(1, 2 * frames - 2, 1).expand({kHeads, run}));
    }
    p.bias.values = values;
    p.bias.constant_beyond = kBand;
    return p;
}

// Bias rows of queries [first, first + count), [H, count, T].
torch::Tensor bias_rows(const Problem& p, int64_t first, int64_t count) {
    const int64_t frames = p.q.size(1);
    // Window w of the unfold starts at entry w, and query i needs the window starting at T - 1 -
    // i, so that key j reads offset j - i. Later queries thus use earlier windows: narrow takes
    // the block's windows and flip puts them in query order. With T = 5, query 1 takes window 3,
    // whose first entry is offset -1.
    const torch::Tensor rows = p.bias.values.unfold(1, frames, 1).narrow(1, frames - first - count, count).flip({1});
    return p.bias.gate.narrow(1, first, count).unsqueeze(2) * rows;
}

#if TORCH_VERSION_MAJOR >= 2
torch::Tensor sdpa_whole_rows(const Problem& p) {
    const int64_t frames = p.q.size(1);
    const torch::Tensor out = torch::empty({frames, kHeads, kDim});
    // Keeps a block's mask within 2^24 values over all heads: 349 queries at 3000 frames, 69 at
    // 15000. The lower clamp still gives one query per block when a single row exceeds that.
    const int64_t block = std::clamp<int64_t>((int64_t{1} << 24) / (kHeads * frames), 1, frames);
    for (int64_t first = 0; first < frames; first += block) {
        const int64_t count = std::min(block, frames - first);
        const torch::Tensor mask = bias_rows(p, first, count).unsqueeze(0);
        const torch::Tensor o = at::scaled_dot_product_attention(p.q.narrow(1, first, count).unsqueeze(0),
                                                                 p.k.unsqueeze(0), p.v.unsqueeze(0), mask)[0];
        out.narrow(0, first, count).copy_(o.transpose(0, 1));
    }
    return out;
}

// Far keys need no mask: a per-row constant leaves the softmax as it is and
// moves the log-sum-exp by that constant.
torch::Tensor sdpa_band_merge(const Problem& p, int64_t block) {
    const int64_t frames = p.q.size(1);
    const torch::Tensor out = torch::empty({frames, kHeads, kDim});
    // The first and last bias entries hold the shared values of the two far sides. They are used
    // as such only where far keys exist, which takes more than 800 frames.
    const torch::Tensor far_before = p.bias.values.select(1, 0).view({kHeads, 1});
    const torch::Tensor far_after = p.bias.values.select(1, 2 * frames - 2).view({kHeads, 1});
    for (int64_t first = 0; first < frames; first += block) {
        const int64_t count = std::min(block, frames - first);
        // The band must hold each key that is nearer than 800 to some query of the block. For
        // queries 1024 to 1279 it is keys 225 to 2078: key 224 is already 800 before the first
        // query, key 2079 is 800 after the last.
        const int64_t band_first = std::max<int64_t>(0, first - kBand + 1);
        const int64_t band_end = std::min<int64_t>(frames, first + count - 1 + kBand);
        const torch::Tensor q = p.q.narrow(1, first, count).unsqueeze(0);
        const torch::Tensor gate = p.bias.gate.narrow(1, first, count);
        std::vector<torch::Tensor> outs;
        std::vector<torch::Tensor> lses;
        // Attends the block to one key range and appends its output and log-sum-exp together, so
        // the two lists stay aligned. An empty range adds nothing. The band always contains the
        // block's own frames, so the lists are not empty when stacked.
        const auto part = [&](int64_t key_first, int64_t key_end, const c10::optional<torch::Tensor>& mask,
                              const torch::Tensor& shift) {
            if (key_end <= key_first) {
                return;
            }
            auto [o, lse] = at::_scaled_dot_product_flash_attention_for_cpu(
                q, p.k.narrow(1, key_first, key_end - key_first).unsqueeze(0),
                p.v.narrow(1, key_first, key_end - key_first).unsqueeze(0), 0.0, false, mask);
            outs.push_back(o[0]);                                   // [H, count, D]
            // Far parts add their constant bias here, gate times far value per head and query. The
            // band passes an undefined shift because its bias is already in the mask.
            lses.push_back(shift.defined() ? lse[0] + shift : lse[0]); // [H, count]
        };
        const torch::Tensor band_mask =
            bias_rows(p, first, count).narrow(2, band_first, band_end - band_first).unsqueeze(0);
        part(0, band_first, c10::nullopt, gate * far_before);
        part(band_first, band_end, band_mask, torch::Tensor());
        part(band_end, frames, c10::nullopt, gate * far_after);
        const torch::Tensor lse = torch::stack(lses);                 // [parts, H, count]
        // Each part's output is normalised over its own keys, so it is weighted by its share of
        // the whole sum of exponentials. Log-sum-exps of ln 3 and ln 1 give weights 0.75 and 0.25.
        // The softmax works on the logarithms, so the large exponentials need not be formed.
        const torch::Tensor weights = torch::softmax(lse, 0).unsqueeze(-1);
        const torch::Tensor merged = (torch::stack(outs) * weights).sum(0);
        out.narrow(0, first, count).copy_(merged.transpose(0, 1));
    }
    return out;
}
#endif

double seconds_of(const std::function<torch::Tensor()>& call, torch::Tensor& result) {
    const auto start = std::chrono::steady_clock::now();
    result = call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"frames", "3000,15000"}, {"threads", "4,15"}, {"rounds", "3"},
                                               {"queries", "96"}, {"keys", "256"}, {"block", "256"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    // Keeps autograd bookkeeping out of the timed calls, and has to stay alive until the last of
    // them.
    c10::InferenceMode inference;
    const timbre::kernels::AttentionTiles tiles{std::stoll(options["queries"]), std::stoll(options["keys"])};
    const int64_t block = std::stoll(options["block"]);
    std::map<std::pair<int64_t, int64_t>, std::map<std::string, std::vector<double>>> rates;
    std::vector<std::string> names;
    for (int64_t round = 0; round < std::stoll(options["rounds"]); ++round) {
        for (int64_t frames : numbers(options["frames"])) {
            const Problem p = problem_of(frames);
            // The first entry becomes the reference for the others, so "fused" has to stay in
            // front. The lambdas hold p and tiles by reference and are valid within this iteration
            // only.
            std::vector<std::pair<std::string, std::function<torch::Tensor()>>> methods{
                {"fused", [&] { return timbre::kernels::fused_attention(p.q, p.k, p.v, p.bias, tiles); }},
#if TORCH_VERSION_MAJOR >= 2
                {"sdpa whole rows", [&] { return sdpa_whole_rows(p); }},
                {"sdpa band + lse", [&] { return sdpa_band_merge(p, block); }},
#endif
            };
            // Longer inputs skip the portable form, and its cell in their rows prints as "-".
            if (frames <= 4000) {
                methods.push_back({"portable", [&] {
                                       return timbre::kernels::fused_attention(p.q, p.k, p.v, p.bias, tiles,
                                                                             timbre::kernels::AttentionKernel::portable);
                                   }});
            }
            for (int64_t threads : numbers(options["threads"])) {
                at::set_num_threads(static_cast<int>(threads));
                torch::Tensor reference;
                for (const auto& [name, call] : methods) {
                    if (std::find(names.begin(), names.end(), name) == names.end()) {
                        names.push_back(name);
                    }
                    torch::Tensor result;
                    const double seconds = seconds_of(call, result);
                    // A relative difference above 1e-4 is reported on stderr, but the timing still
                    // goes into the table.
                    if (!reference.defined()) {
                        reference = result;
                    } else if (((result - reference).norm() / reference.norm()).item<double>() > 1e-4) {
                        std::fprintf(stderr, "%s differs from fused at %lld frames\n", name.c_str(),
                                     static_cast<long long>(frames));
                    }
                    // Scores and weighted values take 2 T^2 E each. At 3000 frames that is 4 * 9e6
                    // * 1024 = 3.69e10, so a call of 0.1 s rates 369 GFLOP/s.
                    const double flops = 4.0 * frames * frames * kHeads * kDim;
                    rates[{frames, threads}][name].push_back(flops / seconds / 1e9);
                }
            }
        }
    }
    std::printf("GFLOP/s of one layer's attention (4 T^2 E FLOP), median of %s rounds; tiles %lld x %lld, "
                "band + lse blocks of %lld\n\n| frames | threads |",
                options["rounds"].c_str(), static_cast<long long>(tiles.queries), static_cast<long long>(tiles.keys),
                static_cast<long long>(block));
    for (const auto& name : names) {
        std::printf(" %s |", name.c_str());
    }
    std::printf("\n|---|---|%s\n", std::string(names.size() * 4, '-').c_str());
    for (auto& [key, by_name] : rates) {
        std::printf("| %lld | %lld |", static_cast<long long>(key.first), static_cast<long long>(key.second));
        for (const auto& name : names) {
            // Indexing creates an empty list for a method that did not run at this length, which
            // the next test turns into "-".
            auto& values = by_name[name];
            if (values.empty()) {
                std::printf(" - |");
                continue;
            }
            std::sort(values.begin(), values.end());
            // With an even number of rounds this takes the higher of the two middle rates.
            std::printf(" %.0f |", values[values.size() / 2]);
        }
        std::printf("\n");
    }
    return 0;
}
