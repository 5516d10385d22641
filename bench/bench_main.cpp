// timbre_bench: one timed measurement of the library per process, printed as
// one JSON line on standard output, so that the peak resident memory reported
// belongs to that measurement alone.
//
//   timbre_bench extract --wavlm CKPT --source F32 [common options]
//   timbre_bench convert --freevc MANIFEST --wavlm CKPT --source F32 --target F32 [common options]
//   timbre_bench embed   --freevc MANIFEST --wavlm CKPT --target F32 [common options]
//   timbre_bench load    --freevc MANIFEST --wavlm CKPT [common options]
//   timbre_bench wavlm-load --wavlm CKPT_OR_FOLDER [common options]
//   timbre_bench sgemm   [--size N] [common options]
//   timbre_bench peak    [--dtype float32|bfloat16] [--size N] [common options]
//
// peak times oneDNN's convolution (the kernel the library's products run on)
// as an N x N by N x 2N product in channels-last order, the CPU's reachable
// rate at that precision and thread count.
//
// Common options: --precision float32|bfloat16 (the load options' precision,
// default float32), --threads N (at::set_num_threads; without it the thread
// count is libtorch's own choice from the environment, as for any user of the
// library), --warmup N
// (untimed calls before the timed ones, default 1), --repeat N (timed calls,
// default 1; the median is reported), --dump OUT.f32 (the last result's
// samples or features as raw little-endian float32), --profile TRACE.json
// (libtorch's operator trace of the timed calls, Chrome trace format),
// --stages 1 (the seconds per timed call of each stage the library marks
// with a "timbre:" scope, wall time on the calling thread, as stage:NAME).
// Audio files are raw little-endian float32 at 16 kHz.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <torch/csrc/autograd/profiler_legacy.h>
#include <torch/torch.h>

#include "timbre.h"

namespace {

struct Options {
    std::string mode;
    std::map<std::string, std::string> values;

    std::string text(const std::string& key) const {
        auto found = values.find(key);
        if (found == values.end()) {
            throw std::runtime_error("missing --" + key);
        }
        return found->second;
    }
    int number(const std::string& key, int fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : std::stoi(found->second);
    }
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

Options parse_options(int argc, char** argv) {
    if (argc < 2) {
        throw std::runtime_error("usage: timbre_bench extract|convert|embed|load|wavlm-load|sgemm|peak [--key value]...");
    }
    Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
            throw std::runtime_error("expected --key value, got '" + key + "'");
        }
        options.values[key.substr(2)] = argv[i + 1];
    }
    return options;
}

std::vector<float> read_f32(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    const std::streamoff size = file.tellg();
    if (size <= 0 || size % 4 != 0) {
        throw std::runtime_error(path + " is not a float32 file");
    }
    std::vector<float> samples(static_cast<size_t>(size / 4));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), size);
    return samples;
}

void write_f32(const std::string& path, const float* values, size_t count) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * 4));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The kernel's resident high-water mark can be reset, which separates the
// peak of the timed calls from the peak of loading. -1 where unsupported.
bool reset_resident_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

// A "VmHWM:" or "VmRSS:" line of /proc/self/status in kB, or -1.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

struct Result {
    std::vector<double> timed;    // seconds of each timed call
    double first_call = -1.0;     // the first call of the process, warm-up or timed
    long resident_before_kb = -1; // resident size after loading, before the calls
    long call_peak_kb = -1;       // resident peak during the calls
    std::map<std::string, double> extra;
};

// The result buffer of the latest call, kept so that it is written out after
// the timing.
struct LastOutput {
    float* values = nullptr;

    LastOutput() = default;
    LastOutput(const LastOutput&) = delete;
    LastOutput& operator=(const LastOutput&) = delete;
    ~LastOutput() { torch_free(values); }

    void replace(float* latest) {
        torch_free(values);
        values = latest;
    }
    void dump(const Options& options, size_t count) const {
        if (values != nullptr && options.has("dump")) {
            write_f32(options.text("dump"), values, count);
        }
    }
};

// Seconds per stage scope of the library ("timbre:NAME"), summed over the
// calls since the last clear; only the calling thread's scopes count, so
// that a stage's figure is the wall time the call spent in it.
class StageClock {
public:
    static void install() {
        main_thread() = std::this_thread::get_id();
        at::addGlobalCallback(at::RecordFunctionCallback(&StageClock::start, &StageClock::end)
                                  .scopes({at::RecordScope::USER_SCOPE}));
    }
    static std::map<std::string, double>& seconds() {
        static std::map<std::string, double> totals;
        return totals;
    }

private:
    struct Started : at::ObserverContext {
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };
    static std::thread::id& main_thread() {
        static std::thread::id id;
        return id;
    }
    static std::unique_ptr<at::ObserverContext> start(const at::RecordFunction& scope) {
        const std::string name = scope.name();
        if (std::this_thread::get_id() != main_thread() || name.rfind("timbre:", 0) != 0) {
            return nullptr;
        }
        return std::make_unique<Started>();
    }
    static void end(const at::RecordFunction& scope, at::ObserverContext* context) {
        if (context != nullptr) {
            seconds()[std::string(scope.name()).substr(7)] += seconds_since(static_cast<Started*>(context)->at);
        }
    }
};

// The stages of a conversion as the bench reports them: the library's scopes
// and what is left of their parents (wavlm rest, generator rest, everything
// else), per timed call.
void add_stage_seconds(Result& result) {
    std::map<std::string, double> stages = StageClock::seconds();
    const double calls = static_cast<double>(result.timed.size());
    double total = 0.0;
    for (double seconds : result.timed) {
        total += seconds;
    }
    const auto take = [&](const std::string& name) { return stages.count(name) ? stages[name] : 0.0; };
    stages["wavlm rest"] =
        take("wavlm") - take("waveform encoder") - take("attention") - take("feed-forward");
    double stage_sum = 0.0;
    for (int stage = 1; stage <= 4; ++stage) {
        stage_sum += take("generator stage " + std::to_string(stage));
    }
    stages["generator rest"] = take("generator") - stage_sum;
    stages["everything else"] =
        total - take("wavlm") - take("speaker encoder") - take("content encoder") - take("flow") - take("generator");
    stages["total"] = total;
    for (const auto& [name, seconds] : stages) {
        result.extra["stage:" + name] = seconds / calls;
    }
}

// Runs `call` warmup + repeat times; `call` throws on failure.
template <typename Call>
void time_calls(const Options& options, Result& result, Call call) {
    const int warmup = options.number("warmup", 1);
    const int repeat = std::max(1, options.number("repeat", 1));
    const bool peak_resettable = reset_resident_peak();
    result.resident_before_kb = status_kb("VmRSS:");
    std::unique_ptr<torch::autograd::profiler::RecordProfile> profile;
    for (int i = 0; i < warmup + repeat; ++i) {
        if (i == warmup && options.has("profile")) {
            profile = std::make_unique<torch::autograd::profiler::RecordProfile>(options.text("profile"));
        }
        if (i == warmup) {
            StageClock::seconds().clear();
        }
        const auto start = std::chrono::steady_clock::now();
        call();
        const double elapsed = seconds_since(start);
        if (i == 0) {
            result.first_call = elapsed;
        }
        if (i >= warmup) {
            result.timed.push_back(elapsed);
        }
    }
    result.call_peak_kb = peak_resettable ? status_kb("VmHWM:") : -1;
    if (options.has("stages")) {
        add_stage_seconds(result);
    }
}

TimbreLoadOptions load_options(const Options& options) {
    TimbreLoadOptions load;
    timbre_load_options_init(&load);
    const std::string precision = options.has("precision") ? options.text("precision") : "float32";
    if (precision == "bfloat16") {
        load.precision = TIMBRE_PRECISION_BFLOAT16;
    } else if (precision != "float32") {
        throw std::runtime_error("--precision takes float32 or bfloat16, not '" + precision + "'");
    }
    return load;
}

std::string last_error() {
    const char* error = timbre_last_error();
    return error != nullptr ? error : "?";
}

void run_extract(const Options& options, Result& result) {
    const std::vector<float> source = read_f32(options.text("source"));
    const TimbreLoadOptions load = load_options(options);
    WavLMContext* context = wavlm_load_with_options(options.text("wavlm").c_str(), &load);
    if (context == nullptr) {
        throw std::runtime_error("wavlm_load failed: " + last_error());
    }
    int32_t dim = 0;
    int32_t frames = 0;
    LastOutput features;
    try {
        time_calls(options, result, [&] {
            features.replace(
                wavlm_extract_features(context, source.data(), static_cast<int32_t>(source.size()), &dim, &frames));
            if (features.values == nullptr) {
                const char* error = wavlm_get_last_error();
                throw std::runtime_error(std::string("extraction failed: ") + (error ? error : "?"));
            }
        });
    } catch (...) {
        wavlm_unload(context);
        throw;
    }
    wavlm_unload(context);
    features.dump(options, static_cast<size_t>(dim) * frames);
    result.extra["frames"] = frames;
    result.extra["dim"] = dim;
}

// Loads the converter of --freevc and --wavlm, times `call` with it (see
// time_calls) and unloads it on every way out.
template <typename Call>
void time_with_converter(const Options& options, Result& result, Call call) {
    const TimbreLoadOptions load = load_options(options);
    FreeVCContext* context =
        freevc_load_with_options(options.text("freevc").c_str(), options.text("wavlm").c_str(), &load);
    if (context == nullptr) {
        throw std::runtime_error("freevc_load failed: " + last_error());
    }
    try {
        time_calls(options, result, [&] {
            if (!call(context)) {
                const char* error = freevc_get_last_error();
                throw std::runtime_error(options.mode + " failed: " + (error ? error : "?"));
            }
        });
    } catch (...) {
        freevc_unload(context);
        throw;
    }
    freevc_unload(context);
}

void run_convert(const Options& options, Result& result) {
    const std::vector<float> source = read_f32(options.text("source"));
    const std::vector<float> target = read_f32(options.text("target"));
    int32_t count = 0;
    LastOutput audio;
    time_with_converter(options, result, [&](FreeVCContext* context) {
        audio.replace(freevc_convert_audio(context, source.data(), static_cast<int32_t>(source.size()), target.data(),
                                           static_cast<int32_t>(target.size()), &count));
        return audio.values != nullptr;
    });
    audio.dump(options, static_cast<size_t>(count));
    result.extra["samples"] = count;
}

void run_embed(const Options& options, Result& result) {
    const std::vector<float> target = read_f32(options.text("target"));
    float embedding[256];
    time_with_converter(options, result, [&](FreeVCContext* context) {
        return freevc_speaker_embedding(context, target.data(), static_cast<int32_t>(target.size()), embedding) == 0;
    });
    if (options.has("dump")) {
        write_f32(options.text("dump"), embedding, 256);
    }
}

void run_load(const Options& options, Result& result) {
    const std::string freevc_path = options.text("freevc");
    const std::string wavlm_path = options.text("wavlm");
    const TimbreLoadOptions load = load_options(options);
    time_calls(options, result, [&] {
        FreeVCContext* context = freevc_load_with_options(freevc_path.c_str(), wavlm_path.c_str(), &load);
        if (context == nullptr) {
            throw std::runtime_error("freevc_load failed: " + last_error());
        }
        freevc_unload(context);
    });
}

// The speech encoder alone: wavlm_load, then unload.
void run_wavlm_load(const Options& options, Result& result) {
    const std::string wavlm_path = options.text("wavlm");
    const TimbreLoadOptions load = load_options(options);
    time_calls(options, result, [&] {
        WavLMContext* context = wavlm_load_with_options(wavlm_path.c_str(), &load);
        if (context == nullptr) {
            throw std::runtime_error("wavlm_load failed: " + last_error());
        }
        wavlm_unload(context);
    });
}

void run_sgemm(const Options& options, Result& result) {
    const int64_t n = options.number("size", 2048);
    torch::manual_seed(0);
    const torch::Tensor a = torch::randn({n, n});
    const torch::Tensor b = torch::randn({n, n});
    torch::Tensor c;
    time_calls(options, result, [&] { c = torch::mm(a, b); });
    const double flops = 2.0 * static_cast<double>(n) * n * n;
    const double best = *std::min_element(result.timed.begin(), result.timed.end());
    result.extra["size"] = static_cast<double>(n);
    result.extra["gflops_best"] = flops / best / 1e9;
    result.extra["gflops_median"] = flops / median(result.timed) / 1e9;
}

void run_peak(const Options& options, Result& result) {
    const int64_t n = options.number("size", 2048);
    const std::string dtype = options.has("dtype") ? options.text("dtype") : "float32";
    if (dtype != "float32" && dtype != "bfloat16") {
        throw std::runtime_error("--dtype takes float32 or bfloat16, not '" + dtype + "'");
    }
    const auto type = dtype == "bfloat16" ? torch::kBFloat16 : torch::kFloat32;
    torch::manual_seed(0);
    // [1, n, 1, 2n] image, channels last: each of the 2n columns is one row of
    // the product, as the library lays out its time-major activations.
    const torch::Tensor image =
        torch::randn({1, 2 * n, 1, n}).to(type).permute({0, 3, 2, 1});
    const torch::Tensor kernel = torch::randn({n, n, 1, 1}).to(type);
    const int64_t paddings[] = {0, 0};
    const int64_t strides[] = {1, 1};
    const int64_t dilations[] = {1, 1};
    torch::Tensor c;
    time_calls(options, result,
               [&] { c = at::mkldnn_convolution(image, kernel, c10::nullopt, paddings, strides, dilations, 1); });
    const double flops = 2.0 * static_cast<double>(n) * n * 2 * n;
    const double best = *std::min_element(result.timed.begin(), result.timed.end());
    result.extra["size"] = static_cast<double>(n);
    result.extra["gflops_best"] = flops / best / 1e9;
    result.extra["gflops_median"] = flops / median(result.timed) / 1e9;
}

std::string json_escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            escaped += ' ';
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void print_result(const Options& options, const Result& result) {
    std::printf("{\"impl\": \"ours\", \"mode\": \"%s\", \"threads\": %d, \"seconds\": %.6f, \"first_call_seconds\": %.6f",
                options.mode.c_str(), at::get_num_threads(), median(result.timed), result.first_call);
    std::printf(", \"runs\": [");
    for (size_t i = 0; i < result.timed.size(); ++i) {
        std::printf("%s%.6f", i == 0 ? "" : ", ", result.timed[i]);
    }
    std::printf("], \"peak_rss_kb\": %ld, \"rss_before_calls_kb\": %ld, \"call_peak_rss_kb\": %ld", peak_rss_kb(),
                result.resident_before_kb, result.call_peak_kb);
    for (const auto& [key, value] : result.extra) {
        std::printf(", \"%s\": %.6f", key.c_str(), value);
    }
    std::printf("}\n");
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
        if (options.has("threads")) {
            at::set_num_threads(options.number("threads", 0));
        }
        if (options.has("stages")) {
            StageClock::install();
        }
        Result result;
        if (options.mode == "extract") {
            run_extract(options, result);
        } else if (options.mode == "convert") {
            run_convert(options, result);
        } else if (options.mode == "embed") {
            run_embed(options, result);
        } else if (options.mode == "load") {
            run_load(options, result);
        } else if (options.mode == "wavlm-load") {
            run_wavlm_load(options, result);
        } else if (options.mode == "sgemm") {
            run_sgemm(options, result);
        } else if (options.mode == "peak") {
            run_peak(options, result);
        } else {
            throw std::runtime_error("unknown mode '" + options.mode + "'");
        }
        print_result(options, result);
        return 0;
    } catch (const std::exception& failure) {
        std::printf("{\"impl\": \"ours\", \"mode\": \"%s\", \"error\": \"%s\", \"peak_rss_kb\": %ld}\n",
                    json_escape(options.mode).c_str(), json_escape(failure.what()).c_str(), peak_rss_kb());
        return 2;
    }
}
