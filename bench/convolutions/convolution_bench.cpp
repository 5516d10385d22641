// convolution_bench: every convolution of a conversion of a 10 s source, at
// its real shape and signal length, by each method the library can choose,
// at several intra-op thread counts; prints a markdown table of medians.
//
//   convolution_bench [--rounds N] [--threads 1,4,15] [--min-ms M]
//
// Rounds interleave everything (thread counts, shapes, methods in rotating
// order), so a drifting machine load spreads over all methods alike. Each
// sample times enough back-to-back calls to last about --min-ms.
#include <ATen/Parallel.h>
#include <torch/torch.h>
#include <torch/version.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "freevc_network/generator.h"
#include "kernels/tap_convolution.h"
#include "kernels/time_major_convolution.h"

namespace {

using timbre::kernels::ConvolutionMethod;
using timbre::kernels::method_name;
using timbre::kernels::SameLengthConvolution;
using timbre::kernels::TransposedConvolution;

// Rounds towards minus infinity where C++ division rounds towards zero: floor_div(-3, 10) is -1,
// not 0. The divisor must be positive.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A third method, measured here only since it never wins: the k shifted
// copies of the input stacked into [k * in, L] (zero beyond the ends), then
// one product with the kernel as [out, k * in].
torch::Tensor same_length_by_columns(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                                     int64_t dilation) {
    const int64_t out_channels = kernel.size(0);
    const int64_t in = kernel.size(1);
    const int64_t k = kernel.size(2);
    const int64_t length = x.size(2);
    // Half the kernel's span goes on each side. The output keeps the input's length when (k - 1) *
    // dilation is even.
    const int64_t padding = (k - 1) * dilation / 2;
    // Column j * in + c holds tap j of input channel c, the same order as the rows of stacked, so
    // one product sums over taps and channels together.
    const torch::Tensor weight = kernel.permute({0, 2, 1}).reshape({out_channels, k * in});
    // Allocated once for the whole batch. The cells beyond the signal's ends are the same for each
    // batch item and are not written, so their zeros last.
    const torch::Tensor stacked = torch::zeros({k * in, length}, x.options());
    torch::Tensor out = torch::empty({x.size(0), out_channels, length}, x.options());
    for (int64_t b = 0; b < x.size(0); ++b) {
        for (int64_t j = 0; j < k; ++j) {
            // Output t reads input t + shift, and first to last are the outputs for which that
            // lies inside the signal. With k 3, dilation 5 and length 100, tap 0 has shift -5 and
            // fills 5 to 99 from inputs 0 to 94; tap 2 has shift 5 and fills 0 to 94 from inputs 5
            // to 99.
            const int64_t shift = j * dilation - padding;
            const int64_t first = std::clamp<int64_t>(-shift, 0, length);
            // The max gives an empty range when the shift exceeds the signal: length 4 and shift
            // 10 would otherwise end at -6.
            const int64_t last = std::max(first, std::min(length, length - shift));
            if (last > first) {
                stacked.narrow(0, j * in, in).narrow(1, first, last - first)
                    .copy_(x.select(0, b).narrow(1, first + shift, last - first));
            }
        }
        torch::Tensor out_b = out.select(0, b);
        if (bias.defined()) {
            // The bias becomes a column that broadcasts over time. Both branches overwrite out_b,
            // which starts uninitialised.
            torch::addmm_out(out_b, bias.unsqueeze(1), weight, stacked);
        } else {
            torch::mm_out(out_b, weight, stacked);
        }
    }
    return out;
}

// Its transposed counterpart: one product of every tap, [k * out, in] x
// [in, L], whose rows are then added into place at stride u.
torch::Tensor transposed_by_columns(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                                    int64_t stride, int64_t padding) {
    const int64_t out_channels = kernel.size(1);
    const int64_t k = kernel.size(2);
    const int64_t in_length = x.size(2);
    const int64_t out_length = (in_length - 1) * stride - 2 * padding + k;
    // Row j * out + o holds tap j of output channel o, so the rows of one tap form a block that
    // can be cut out of the product.
    const torch::Tensor weight = kernel.permute({2, 1, 0}).reshape({k * out_channels, kernel.size(0)});
    // The output starts as the bias, to which the taps are added. The expanded view shares one
    // cell along time, so contiguous() has to give it memory of its own before the in-place
    // additions. A defined bias is required.
    torch::Tensor out = bias.view({1, out_channels, 1}).expand({x.size(0), out_channels, out_length}).contiguous();
    for (int64_t b = 0; b < x.size(0); ++b) {
        const torch::Tensor products = torch::mm(weight, x.select(0, b));
        for (int64_t j = 0; j < k; ++j) {
            // Input i lands on output i * stride + j - padding, and these bounds keep that inside
            // the output. With k 16, stride 10, padding 3 and 499 inputs the output has 4990
            // samples: tap 0 starts at input 1 (output 7), since input 0 would land on -3, and tap
            // 15 ends at input 497 (output 4982).
            const int64_t i_first = std::max<int64_t>(0, -floor_div(j - padding, stride));
            const int64_t i_last = std::min(in_length - 1, floor_div(out_length - 1 + padding - j, stride));
            if (i_last < i_first) {
                continue;
            }
            const int64_t count = i_last - i_first + 1;
            const int64_t t_first = i_first * stride + j - padding;
            // The slice ends one past the last target, so it has exactly count elements. Taps a
            // multiple of the stride apart reach the same outputs, such as 0 and 10 at stride 10,
            // which is why they are added rather than copied.
            out.select(0, b)
                .slice(1, t_first, t_first + (count - 1) * stride + 1, stride)
                .add_(products.narrow(0, j * out_channels, out_channels).narrow(1, i_first, count));
        }
    }
    return out;
}

// One way to compute a case. The function owns its tensors and its convolution through shared
// handles, so it outlives the builder that made it.
struct Candidate {
    std::string name;
    std::function<torch::Tensor()> run;
};

// One shape to measure. The first candidate is the reference for the equality check and the one
// that sets the number of calls per sample.
struct Case {
    std::string family;
    std::string shape;
    // Can be fractional, because tiled stages are scaled by their total length over the measured
    // one.
    double calls;   // calls per conversion, scaled to the measured length
    std::vector<Candidate> candidates;
    std::function<std::string()> chosen; // the library's choice at the current thread count
};

// Signal lengths of a 10 s, 16 kHz source: WavLM's frames are the latent
// frames, each 480 output samples at 24 kHz.
constexpr int64_t kSourceSamples = 160000;
// (160000 - 400) / 320 is 498 rounded down, so 499 frames. The encoder layers in conversion_cases
// arrive at the same number step by step.
constexpr int64_t kFrames = (kSourceSamples - 400) / 320 + 1;

// Residual tiles the generator runs at a stage of `length` samples (as its
// tiled_blocks_mean does): their lengths.
std::vector<int64_t> residual_tiles(int64_t length) {
    constexpr int64_t reach = 60; // 5 * (1 + 3 + 5) + 3 * 5, see time_pieces.h
    const int64_t tile = timbre::freevc::kResidualTileSamplesPerThread; // the one-thread tile
    if (length <= tile) {
        return {length};
    }
    std::vector<int64_t> tiles;
    for (int64_t start = 0; start < length; start += tile) {
        const int64_t count = std::min(tile, length - start);
        // A tile is widened by the reach on both sides and cut at the signal's ends, so the
        // lengths add up to more than the signal. Were the tile 1000, a signal of 2500 would give
        // 1060, 1120 and 560, together 2740.
        tiles.push_back(std::min(length, start + count + reach) - std::max<int64_t>(0, start - reach));
    }
    return tiles;
}

// The framework comes first and so serves as the reference. Same-length cases have no phases
// candidate, and that column shows a dash for them.
const std::vector<timbre::kernels::ConvolutionMethod> kMethods = {timbre::kernels::ConvolutionMethod::framework, timbre::kernels::ConvolutionMethod::taps};

Case same_length_case(const std::string& family, int64_t in, int64_t out, int64_t kernel, int64_t dilation,
                      int64_t length, double calls, bool bias = true) {
    // Dividing by the root of in * kernel, the number of terms in each output, keeps the outputs
    // near unit variance whatever the shape.
    const auto weight = torch::randn({out, in, kernel}) / std::sqrt(static_cast<double>(in * kernel));
    const auto b = bias ? torch::randn({out}) : torch::Tensor();
    const auto x = torch::randn({1, in, length});
    Case c{family, "in " + std::to_string(in) + " out " + std::to_string(out) + " k " + std::to_string(kernel) +
                       " d " + std::to_string(dilation) + " L " + std::to_string(length),
           calls, {}, {}};
    for (const auto method : kMethods) {
        // Built outside the timed function, so the cost of constructing the convolution is not in
        // the samples.
        auto conv = std::make_shared<timbre::kernels::SameLengthConvolution>(weight, b, dilation, method);
        c.candidates.push_back({timbre::kernels::method_name(method), [conv, x] { return (*conv)(x); }});
    }
    c.candidates.push_back(
        {"columns", [weight, b, x, dilation] { return same_length_by_columns(x, weight, b, dilation); }});
    // Constructed anew at each call and without a method, so the library decides under the thread
    // count set at that moment.
    c.chosen = [weight, b, dilation] { return timbre::kernels::method_name(timbre::kernels::SameLengthConvolution(weight, b, dilation).method()); };
    return c;
}

Case transposed_case(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t length) {
    // When kernel - stride is even, this padding makes the output exactly stride times the input:
    // kernel 16 and stride 10 give padding 3, and 499 steps become 498 * 10 - 6 + 16 = 4990.
    const int64_t padding = (kernel - stride) / 2;
    const auto weight = torch::randn({in, out, kernel}) / std::sqrt(static_cast<double>(in * kernel));
    const auto b = torch::randn({out});
    const auto x = torch::randn({1, in, length});
    Case c{"upsampling", "in " + std::to_string(in) + " out " + std::to_string(out) + " k " + std::to_string(kernel) +
                             " u " + std::to_string(stride) + " L " + std::to_string(length),
           1, {}, {}};
    for (const auto method : {timbre::kernels::ConvolutionMethod::framework, timbre::kernels::ConvolutionMethod::taps, timbre::kernels::ConvolutionMethod::phases}) {
        auto conv = std::make_shared<timbre::kernels::TransposedConvolution>(weight, b, stride, padding, method);
        c.candidates.push_back({timbre::kernels::method_name(method), [conv, x] { return (*conv)(x); }});
    }
    c.candidates.push_back(
        {"columns", [weight, b, x, stride, padding] { return transposed_by_columns(x, weight, b, stride, padding); }});
    c.chosen = [weight, b, stride, padding] {
        return timbre::kernels::method_name(timbre::kernels::TransposedConvolution(weight, b, stride, padding).method());
    };
    return c;
}

// The strided products WavLM's waveform encoder ran before oneDNN took its
// layers: one matrix product per run of `stride` taps, on strided views of
// the time-major input [1, steps, in].
torch::Tensor waveform_by_strided_products(const torch::Tensor& x, const torch::Tensor& weight, int64_t stride) {
    // Expects a batch of one in contiguous time-major memory that starts at its storage's
    // beginning, because as_strided below takes absolute offsets and ignores the tensor's own
    // strides.
    const int64_t steps = x.size(1);
    const int64_t channels = x.size(2);
    const int64_t kernel = weight.size(2);
    const int64_t out_steps = (steps - kernel) / stride + 1;
    // Ordered by tap and then by channel, as the samples of a window lie in the input, so a run of
    // taps is a run of rows.
    const torch::Tensor taps = weight.permute({2, 1, 0}).reshape({kernel * channels, weight.size(0)});
    torch::Tensor out = torch::empty({out_steps, weight.size(0)}, x.options());
    for (int64_t first_tap = 0; first_tap < kernel; first_tap += stride) {
        // A run of at most stride taps is no wider than the step between windows, so the rows of
        // the view do not overlap. Kernel 3 at stride 2 on 512 channels takes two products: taps 0
        // and 1 with width 1024, then tap 2 with width 512.
        const int64_t width = std::min(stride, kernel - first_tap) * channels;
        const torch::Tensor windows = x.as_strided({out_steps, width}, {stride * channels, 1}, first_tap * channels);
        const torch::Tensor run_taps = taps.narrow(0, first_tap * channels, width);
        // The first run overwrites the uninitialised output and later runs add to it.
        if (first_tap == 0) {
            torch::mm_out(out, windows, run_taps);
        } else {
            out.addmm_(windows, run_taps);
        }
    }
    return out.unsqueeze(0);
}

// WavLM's waveform encoder runs time-major: the library's convolution
// (oneDNN on a channels-last view, listed as framework) against the strided
// products (listed as taps).
Case waveform_case(int64_t in, int64_t kernel, int64_t stride, int64_t steps) {
    const auto weight = torch::randn({512, in, kernel}) / std::sqrt(static_cast<double>(in * kernel));
    const auto x = torch::randn({1, steps, in});
    Case c{"WavLM encoder", "in " + std::to_string(in) + " out 512 k " + std::to_string(kernel) + " s " +
                                std::to_string(stride) + " steps " + std::to_string(steps),
           1, {}, {}};
    c.candidates.push_back({"framework", [weight, x, stride] {
                                return timbre::kernels::time_major_convolution(x, weight, {}, stride, 0, 1);
                            }});
    c.candidates.push_back({"taps", [weight, x, stride] { return waveform_by_strided_products(x, weight, stride); }});
    // A fixed name, since no choice is made for these layers. It has to match a candidate's name,
    // because main looks its time up by it.
    c.chosen = [] { return std::string("framework"); };
    return c;
}

std::vector<Case> conversion_cases() {
    std::vector<Case> cases;
    // WaveNets: content encoder 16 layers, flow 4 x 4 layers, all of 192
    // hidden channels at the latent frame rate, whole (no piece boundary).
    cases.push_back(same_length_case("WaveNet", 1024, 192, 1, 1, kFrames, 1));
    // 32 calls are the 16 layers of the content encoder and the 4 * 4 of the flow.
    cases.push_back(same_length_case("WaveNet", 192, 384, 5, 1, kFrames, 32));
    cases.push_back(same_length_case("WaveNet", 192, 384, 1, 1, kFrames, 27));

    cases.push_back(same_length_case("conv_pre", 192, 512, 7, 1, kFrames, 1));
    const int64_t rates[] = {10, 6, 4, 2};
    const int64_t up_kernels[] = {16, 16, 4, 4};
    int64_t channels = 512;
    int64_t length = kFrames;
    // Channels halve and the length grows at each stage: 512 to 256, 128, 64 and 32 channels, and
    // 499 frames to 4990, 29940, 119760 and 239520 samples, which is 480 per frame.
    for (int stage = 0; stage < 4; ++stage) {
        // The upsampling case takes the stage's input length and channels, so it must come before
        // the two updates below.
        cases.push_back(transposed_case(channels, channels / 2, up_kernels[stage], rates[stage], length));
        length = (length - 1) * rates[stage] - 2 * ((up_kernels[stage] - rates[stage]) / 2) + up_kernels[stage];
        channels /= 2;
        // Each block: convs1 at dilations 1, 3, 5 and three convs2 at 1; each
        // shape measured at the stage's longest tile, counted for all tiles.
        const auto tiles = residual_tiles(length);
        const int64_t measured = *std::max_element(tiles.begin(), tiles.end());
        double samples = 0;
        for (const int64_t tile : tiles) {
            samples += static_cast<double>(tile);
        }
        // Turns the tiles into a number of calls at the longest one, taking time as proportional
        // to length. An untiled stage gives 1.
        const double scale = samples / static_cast<double>(measured);
        for (const int64_t kernel : {3, 7, 11}) {
            for (const int64_t dilation : {1, 3, 5}) {
                // Dilation 1 counts four times, once for convs1 and three times for convs2.
                // Dilations 3 and 5 occur once each, which makes six convolutions per block.
                cases.push_back(same_length_case("residual " + std::to_string(channels), channels, channels, kernel,
                                                 dilation, measured, (dilation == 1 ? 4 : 1) * scale));
            }
        }
    }
    cases.push_back(same_length_case("conv_post", 32, 1, 7, 1, length, 1, false));

    // Input channels, kernel and stride of each layer. The steps go from 160000 through 31999,
    // 15999, 7999, 3999, 1999 and 999 to 499, the latent frame count.
    const int64_t encoder[][3] = {{1, 10, 5}, {512, 3, 2}, {512, 3, 2}, {512, 3, 2}, {512, 3, 2}, {512, 2, 2}, {512, 2, 2}};
    int64_t steps = kSourceSamples;
    for (const auto& layer : encoder) {
        cases.push_back(waveform_case(layer[0], layer[1], layer[2], steps));
        steps = (steps - layer[1]) / layer[2] + 1;
    }
    return cases;
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; an even
// count gives the mean of the middle two.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Reads the clock only around the whole loop, so its cost is spread over the calls. Each result is
// released inside the loop, and that time counts too.
double time_ms(const std::function<torch::Tensor()>& run, int repeat) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
        run();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeat;
}

std::vector<int> parse_threads(const std::string& list) {
    std::vector<int> threads;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        threads.push_back(std::stoi(item));
    }
    return threads;
}

// The version comes from the headers this was compiled with.
std::string build_name() { return std::string("libtorch ") + TORCH_VERSION; }

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    double min_ms = 20;
    std::vector<int> threads = {1, 4, 15};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else if (key == "--threads") {
            threads = parse_threads(argv[i + 1]);
        } else if (key == "--min-ms") {
            min_ms = std::stod(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    // Seeded before the cases are built, since they draw their weights and inputs at construction.
    torch::manual_seed(1);
    torch::NoGradGuard no_grad;
    std::vector<Case> cases = conversion_cases();

    // Equal results before any timing: every candidate against the first.
    for (const Case& c : cases) {
        const torch::Tensor reference = c.candidates.front().run();
        for (const Candidate& candidate : c.candidates) {
            const double error = (candidate.run() - reference).norm().item<double>() / reference.norm().item<double>();
            // Written as a negated "less than" so that a NaN error also fails. A mismatch ends the
            // run with status 1 before anything is timed.
            if (!(error < 1e-5)) {
                std::fprintf(stderr, "%s %s: %s differs by %g\n", c.family.c_str(), c.shape.c_str(),
                             candidate.name.c_str(), error);
                return 1;
            }
        }
    }

    // Calls per sample for each (thread count, case), from one warm-up call
    // of the first candidate.
    std::map<std::pair<int, size_t>, int> repeats;
    for (const int t : threads) {
        at::set_num_threads(t);
        for (size_t i = 0; i < cases.size(); ++i) {
            // Each candidate runs once at this thread count first, so one-time set-up stays out of
            // the estimate and the samples.
            for (const Candidate& candidate : cases[i].candidates) {
                candidate.run();
            }
            const double once = time_ms(cases[i].candidates.front().run, 1);
            // All candidates of a case share this count. At 20 ms a first call of 0.5 ms gives 40
            // calls, and one of 30 ms still gives one. The floor of 1e-3 ms avoids a division by
            // zero and limits the count to 20000.
            repeats[{t, i}] = std::max(1, static_cast<int>(min_ms / std::max(once, 1e-3)));
        }
    }

    // samples[(threads, case, candidate)]
    std::map<std::tuple<int, size_t, size_t>, std::vector<double>> samples;
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d/%d\n", round + 1, rounds);
        for (const int t : threads) {
            at::set_num_threads(t);
            for (size_t i = 0; i < cases.size(); ++i) {
                const size_t n = cases[i].candidates.size();
                for (size_t k = 0; k < n; ++k) {
                    // Moves the starting candidate on by one each round. With three candidates
                    // round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so none always follows the
                    // same neighbour from a cold start of the case.
                    const size_t j = (k + static_cast<size_t>(round)) % n;
                    samples[{t, i, j}].push_back(time_ms(cases[i].candidates[j].run, repeats[{t, i}]));
                }
            }
        }
    }

    const std::string build = build_name();
    std::printf("%s, %d rounds, medians in ms per call; calls: per conversion of a 10 s source, "
                "scaled to the measured length.\n\n",
                build.c_str(), rounds);
    std::printf("| family | shape | calls | build | threads | framework | taps | phases | columns | fastest | chosen |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    // totals[(threads, family)][method or "chosen"] in ms per conversion
    std::map<std::pair<int, std::string>, std::map<std::string, double>> totals;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const int t : threads) {
            // Nothing is timed here, but c.chosen() below asks the library for its choice under
            // the current thread count.
            at::set_num_threads(t);
            std::map<std::string, double> ms;
            std::string fastest;
            for (size_t j = 0; j < c.candidates.size(); ++j) {
                ms[c.candidates[j].name] = median(samples[{t, i, j}]);
                // The strict comparison leaves a tie with the earlier candidate.
                if (fastest.empty() || ms[c.candidates[j].name] < ms[fastest]) {
                    fastest = c.candidates[j].name;
                }
            }
            const std::string chosen = c.chosen();
            auto cell = [&](const char* name) {
                const auto found = ms.find(name);
                if (found == ms.end()) {
                    return std::string("—");
                }
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.3f", found->second);
                return std::string(buffer);
            };
            std::printf("| %s | %s | %.1f | %s | %d | %s | %s | %s | %s | %s | %s |\n", c.family.c_str(), c.shape.c_str(),
                        c.calls, build.c_str(), t, cell("framework").c_str(), cell("taps").c_str(), cell("phases").c_str(),
                        cell("columns").c_str(), fastest.c_str(), chosen.c_str());
            auto& total = totals[{t, c.family}];
            for (const auto& [name, value] : ms) {
                total[name] += value * c.calls;
            }
            // The chosen name must be one of the measured candidates, as indexing would add a
            // missing one at 0 ms.
            total["chosen"] += ms[chosen] * c.calls;
            // Sums the best time of each shape, whichever method gave it, so it is a lower bound
            // for using a single method throughout the family.
            total["fastest"] += ms[fastest] * c.calls;
        }
    }

    std::printf("\nPer conversion of a 10 s source, ms (each shape's median times its calls):\n\n");
    std::printf("| family | build | threads | framework | taps | phases | columns | chosen | fastest per shape |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const int t : threads) {
        for (const auto& [key, total] : totals) {
            // The totals are sorted by thread count, while the outer loop keeps the order given on
            // the command line, so entries of other counts are passed over.
            if (key.first != t) {
                continue;
            }
            auto cell = [&](const char* name) {
                const auto found = total.find(name);
                if (found == total.end()) {
                    return std::string("—");
                }
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.1f", found->second);
                return std::string(buffer);
            };
            std::printf("| %s | %s | %d | %s | %s | %s | %s | %s | %s |\n", key.second.c_str(), build.c_str(), t,
                        cell("framework").c_str(), cell("taps").c_str(), cell("phases").c_str(), cell("columns").c_str(),
                        cell("chosen").c_str(), cell("fastest").c_str());
        }
    }
    return 0;
}
