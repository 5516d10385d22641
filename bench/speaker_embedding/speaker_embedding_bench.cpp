// speaker_embedding_bench: the speaker embedding of one target of S seconds on
// an untrained FreeVC network, as one JSON line of median seconds.
//
//   speaker_embedding_bench --threads N [--seconds 5] [--rounds 5] [--direct]
//
// By default through freevc_speaker_embedding with a pool of N threads (the
// small stages then run on their own count, whatever N is). With --direct the
// same stages (trim, loudness floor, mel front-end, speaker encoder) run
// straight on the pool's N threads: what measured their count.
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "freevc/freevc_context.h"
#include "freevc/mel_frames.h"
#include "freevc/speaker_embedding.h"
#include "timbre.h"

namespace {

using namespace timbre::freevc;

std::map<std::string, std::string> parse(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--direct") {
            values["direct"] = "1";
        } else if (i + 1 < argc) {
            values[key.substr(2)] = argv[++i];
        }
    }
    return values;
}

// Speech-like: a gliding voiced tone under a syllable-rate envelope, with noise.
std::vector<float> target_signal(double seconds) {
    torch::manual_seed(7);
    const auto count = static_cast<int64_t>(seconds * 16000.0);
    const torch::Tensor time = torch::arange(count, torch::kDouble) / 16000.0;
    const torch::Tensor phase = 2 * M_PI * torch::cumsum(140 + 30 * torch::sin(2 * M_PI * 0.7 * time), 0) / 16000.0;
    const torch::Tensor envelope = 0.55 + 0.45 * torch::sin(2 * M_PI * 4.0 * time).pow(2);
    const torch::Tensor signal =
        (envelope * (0.3 * torch::sin(phase) + 0.15 * torch::sin(3.1 * phase)) + 0.03 * torch::randn({count}))
            .to(torch::kFloat)
            .contiguous();
    return std::vector<float>(signal.data_ptr<float>(), signal.data_ptr<float>() + count);
}

void embed_directly(FreeVCContext& context, const std::vector<float>& target) {
    torch::NoGradGuard no_gradients;
    const torch::Tensor samples =
        torch::from_blob(const_cast<float*>(target.data()), {static_cast<int64_t>(target.size())}).clone();
    const torch::Tensor signal = raise_loudness(trim_silence(samples));
    embed_speaker(*context.model->enc_spk_ex, mel_spectrogram(signal, context.speaker_filterbank));
}

} // namespace

int main(int argc, char** argv) {
    const auto values = parse(argc, argv);
    const int threads = values.count("threads") ? std::stoi(values.at("threads")) : 1;
    const double seconds = values.count("seconds") ? std::stod(values.at("seconds")) : 5.0;
    const int rounds = values.count("rounds") ? std::stoi(values.at("rounds")) : 5;
    const bool direct = values.count("direct") != 0;

    torch::manual_seed(1);
    FreeVCModel network;
    network->eval();
    FreeVCContext context(network, c10::Device(c10::DeviceType::CPU),
                          mel_filterbank(MelScale::slaney, torch::TensorOptions().dtype(torch::kFloat)));
    timbre_set_log_level(TIMBRE_LOG_ERROR);
    if (timbre_set_num_threads(threads) != 0) {
        std::fprintf(stderr, "cannot use %d threads\n", threads);
        return 1;
    }
    at::set_num_threads(threads); // this thread too, for the direct stages
    const std::vector<float> target = target_signal(seconds);
    std::vector<double> timed;
    float embedding[256];
    for (int i = 0; i <= rounds; ++i) { // the first call warms up
        const auto start = std::chrono::steady_clock::now();
        if (direct) {
            embed_directly(context, target);
        } else if (freevc_speaker_embedding(&context, target.data(), static_cast<int32_t>(target.size()),
                                            embedding) != 0) {
            std::fprintf(stderr, "embedding failed: %s\n", freevc_get_last_error());
            return 1;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i > 0) {
            timed.push_back(elapsed);
        }
    }
    std::sort(timed.begin(), timed.end());
    std::printf("{\"threads\": %d, \"seconds_of_audio\": %.1f, \"direct\": %s, \"median\": %.6f, \"best\": %.6f}\n",
                threads, seconds, direct ? "true" : "false", timed[timed.size() / 2], timed.front());
    return 0;
}
