// timbre_stream_bench: one stream over a long speech-like input, fed in 20 ms
// pieces as fast as it converts, through the public interface only. Prints
// one JSON line: the real-time factor, block times (median, 99th percentile,
// largest) against the block's duration, the mean block time of each minute
// of input, and the resident memory after each minute.
//
//   timbre_stream_bench --freevc MANIFEST --wavlm CKPT [--seconds S] [--precision float32|bfloat16]
//                       [--threads N] [--block-ms MS] [--context-ms MS] [--lookahead-ms MS] [--crossfade-ms MS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "timbre.h"

namespace {

// Resident memory of this process in MB (/proc/self/statm).
double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The first two fields of statm are the total program size and the resident set, both counted
    // in pages. If the file cannot be opened, both stay 0 and the result is 0 MB.
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Speech-like input: harmonics of a wandering pitch in syllables of 150 to
// 350 ms with short pauses, and a little noise; deterministic.
class SpeechLike {
public:
    // Produces one sample at 16 kHz and advances the state. Each segment, syllable or pause, draws
    // its length and pitch when the previous one has run out; the samples in between only move
    // through it.
    float next() {
        if (left_ == 0) {
            // A pause is always followed by a syllable, and a syllable by another one with
            // probability 0.2. The second draw happens only after a syllable, so reordering the
            // condition would change the whole sequence.
            voiced_ = !voiced_ || uniform_(rng_) < 0.2;
            // A draw of 0.5 gives a syllable of 0.25 s, 4000 samples, or a pause of 0.1 s, 1600
            // samples. The shortest segment is 800 samples, so the division by length_ below never
            // meets zero.
            left_ = static_cast<int64_t>((voiced_ ? 0.15 + 0.2 * uniform_(rng_) : 0.05 + 0.1 * uniform_(rng_)) * 16000);
            length_ = left_;
            pitch_ = 100.0 + 120.0 * uniform_(rng_);
        }
        const double progress = 1.0 - static_cast<double>(left_) / static_cast<double>(length_);
        --left_;
        // A half sine starts each syllable at zero and brings it back close to zero, so segments
        // join without a click. In a pause only the noise remains.
        const double envelope = voiced_ ? std::sin(M_PI * progress) : 0.0;
        // The phase carries on across segments, so a new pitch bends the waveform instead of
        // breaking it. Within a segment the pitch glides up by 10%: 150 Hz ends near 165 Hz.
        phase_ += 2.0 * M_PI * pitch_ * (1.0 + 0.1 * progress) / 16000.0;
        double voice = 0.0;
        for (int k = 1; k <= 6; ++k) {
            voice += std::sin(k * phase_) / k;
        }
        return static_cast<float>(0.25 * envelope * voice + 0.01 * noise_(rng_));
    }

private:
    std::mt19937 rng_{1234};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::normal_distribution<double> noise_{0.0, 1.0};
    bool voiced_ = false;
    // Zero makes the first call draw a segment before anything else is computed.
    int64_t left_ = 0;
    int64_t length_ = 1;
    double pitch_ = 120.0;
    double phase_ = 0.0;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "timbre_stream_bench: %s\n", message.c_str());
    std::exit(1);
}

// Nearest-rank percentile for p above 0 and up to 1. The vector is taken by value, so sorting
// leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // For 150 values and p = 0.99, ceil(148.5) - 1 gives index 148, the second largest; p = 1.0
    // gives the largest.
    const auto at = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Arguments are read as name and value pairs; a last name without a value is ignored, and a
    // repeated name keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    const auto arg = [&](const char* name, const char* fallback) {
        const auto found = args.find(name);
        return found == args.end() ? std::string(fallback) : found->second;
    };
    if (!args.count("--freevc") || !args.count("--wavlm")) {
        die("--freevc MANIFEST and --wavlm CKPT are required");
    }
    const double seconds = std::atof(arg("--seconds", "600").c_str());
    timbre_set_log_level(TIMBRE_LOG_WARNING);
    // Without this option the first network load applies the library's default count.
    if (args.count("--threads")) {
        timbre_set_num_threads(std::atoi(arg("--threads", "0").c_str()));
    }
    TimbreLoadOptions load;
    timbre_load_options_init(&load);
    load.precision = arg("--precision", "float32") == "bfloat16" ? TIMBRE_PRECISION_BFLOAT16 : TIMBRE_PRECISION_FLOAT32;
    FreeVCContext* context = freevc_load_with_options(arg("--freevc", "").c_str(), arg("--wavlm", "").c_str(), &load);
    if (context == nullptr) {
        die(std::string("cannot load: ") + timbre_last_error());
    }
    // One generator supplies both the target voice and the stream, so the streamed input continues
    // where the 3 s target ends.
    SpeechLike speech;
    std::vector<float> target(3 * 16000);
    for (float& sample : target) {
        sample = speech.next();
    }
    float embedding[256];
    if (freevc_speaker_embedding(context, target.data(), static_cast<int32_t>(target.size()), embedding) != 0) {
        die(std::string("no embedding: ") + timbre_last_error());
    }
    TimbreStreamOptions options;
    timbre_stream_options_init(&options);
    // The initialised options serve as fallbacks, so a span not given on the command line keeps
    // the library's default.
    options.block_ms = std::atoi(arg("--block-ms", std::to_string(options.block_ms).c_str()).c_str());
    options.context_ms = std::atoi(arg("--context-ms", std::to_string(options.context_ms).c_str()).c_str());
    options.lookahead_ms = std::atoi(arg("--lookahead-ms", std::to_string(options.lookahead_ms).c_str()).c_str());
    options.crossfade_ms = std::atoi(arg("--crossfade-ms", std::to_string(options.crossfade_ms).c_str()).c_str());
    TimbreStream* stream = timbre_stream_open(context, embedding, &options);
    if (stream == nullptr) {
        die(std::string("cannot open the stream: ") + timbre_last_error());
    }

    const int64_t total = static_cast<int64_t>(seconds * 16000);
    const int64_t minute = 60 * 16000;
    std::vector<float> piece(320);
    std::vector<double> block_seconds; // pushes that gave a block
    std::vector<double> minute_means;
    std::vector<double> minute_rss;
    double minute_sum = 0.0;
    int minute_blocks = 0;
    double compute = 0.0;
    int64_t output = 0;
    // Whole pieces are pushed, so a total of 500 samples makes two pushes, 640 samples.
    for (int64_t at = 0; at < total; at += 320) {
        for (float& sample : piece) {
            sample = speech.next();
        }
        int32_t count = 0;
        // The input piece is generated before the clock starts, so only the push is timed.
        const auto start = std::chrono::steady_clock::now();
        float* out = timbre_stream_push(stream, piece.data(), 320, &count);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (out == nullptr) {
            die(std::string("push failed: ") + timbre_last_error());
        }
        torch_free(out);
        compute += elapsed;
        output += count;
        // Most pushes only buffer input; counting them would pull the block statistics towards
        // zero. Their time still enters compute.
        if (count > 0) {
            block_seconds.push_back(elapsed);
            minute_sum += elapsed;
            ++minute_blocks;
        }
        // A minute is 3000 pushes. A last partial minute adds no entry, so an input under 60 s
        // leaves both lists empty.
        if ((at + 320) % minute == 0) {
            minute_means.push_back(minute_blocks > 0 ? minute_sum / minute_blocks : 0.0);
            minute_rss.push_back(resident_mb());
            minute_sum = 0.0;
            minute_blocks = 0;
        }
    }
    int32_t count = 0;
    // The flush is left out of the timings, but its samples count towards the output total.
    torch_free(timbre_stream_flush(stream, &count));
    const double block = options.block_ms / 1000.0;
    // rtf is push time over input duration: 150 s of computing for 600 s of audio gives 0.25.
    // over_duration counts the blocks that took longer to compute than they last.
    std::printf("{\"seconds\": %.1f, \"threads\": %d, \"precision\": \"%s\", \"block_ms\": %d, \"context_ms\": %d, "
                "\"lookahead_ms\": %d, \"crossfade_ms\": %d, \"latency_ms\": %d, \"rtf\": %.4f, \"blocks\": %zu, "
                "\"block_median_s\": %.4f, \"block_p99_s\": %.4f, \"block_max_s\": %.4f, \"block_duration_s\": %.3f, "
                "\"over_duration\": %ld, \"minute_mean_s\": [",
                seconds, timbre_get_num_threads(), arg("--precision", "float32").c_str(), options.block_ms,
                options.context_ms, options.lookahead_ms, options.crossfade_ms, timbre_stream_latency_ms(stream),
                compute / seconds, block_seconds.size(), percentile(block_seconds, 0.5),
                percentile(block_seconds, 0.99), percentile(block_seconds, 1.0), block,
                static_cast<long>(std::count_if(block_seconds.begin(), block_seconds.end(),
                                                [&](double s) { return s > block; })));
    for (size_t i = 0; i < minute_means.size(); ++i) {
        std::printf("%s%.4f", i ? ", " : "", minute_means[i]);
    }
    std::printf("], \"minute_rss_mb\": [");
    for (size_t i = 0; i < minute_rss.size(); ++i) {
        std::printf("%s%.1f", i ? ", " : "", minute_rss[i]);
    }
    std::printf("], \"output_samples\": %ld}\n", static_cast<long>(output + count));
    // The stream goes first because the converter must outlive it.
    timbre_stream_close(stream);
    freevc_unload(context);
    return 0;
}
