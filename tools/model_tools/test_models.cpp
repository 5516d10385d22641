/*
 * Fills the WavLM and FreeVC networks with seeded random weights, writes them as files the rest of
 * the tool can read, and runs a short signal through both to measure the activations. The
 * parameters are filled in two passes, since weight-norm magnitudes are computed from directions
 * that must already be drawn. The writers then rename each parameter to its stored name, either in
 * a pickled checkpoint or in a manifest. In the full run the WavLM features become the FreeVC
 * content input, and the standard deviations along the way are returned. Each fill starts a
 * generator of its own from the seed, so one network's values do not depend on whether the other
 * was made.
 */
#include "model_tools/test_models.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <ATen/CPUGeneratorImpl.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include "freevc_network/freevc_key_map.h"
#include "manifest/manifest_writer.h"
#include "base/output_file.h"
#include "speech_encoder/checkpoint_names.h"

namespace timbre::model_tools {
namespace {

// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap and compare() would throw.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The generator's transposed convolutions spread each input frame over
// `stride` output frames, so an output sums in_channels * kernel / stride terms.
const std::map<std::string, int64_t> kTransposedStrides = {
    {"dec.ups.0.weight_v", 10}, {"dec.ups.1.weight_v", 6}, {"dec.ups.2.weight_v", 4}, {"dec.ups.3.weight_v", 2}};

// Number of input terms summed into one output value; the caller draws weights with standard
// deviation 1/sqrt of it. An ordinary weight has its outputs in dimension 0, so [192, 1024, 1]
// gives 1024. A transposed convolution has its inputs there instead: a [512, 256, 16] weight with
// stride 4 would give 512 * 16 / 4 = 2048. Expects at least two dimensions, and three for the
// names in kTransposedStrides.
double fan_in(const std::string& name, const torch::Tensor& weight) {
    auto transposed = kTransposedStrides.find(name);
    if (transposed != kTransposedStrides.end()) {
        return static_cast<double>(weight.size(0) * weight.size(2)) / static_cast<double>(transposed->second);
    }
    // The integer division is exact, because size(0) is a factor of numel().
    return static_cast<double>(weight.numel() / weight.size(0));
}

// Norm of a direction tensor over the dimensions where its magnitude has size 1.
torch::Tensor magnitude_for(const torch::Tensor& direction, const torch::Tensor& magnitude) {
    // The shape of the magnitude tells which dimensions to reduce: for a [512, 256, 7] direction
    // and a [512, 1, 1] magnitude these are 1 and 2. With keepdim the result is again [512, 1, 1]
    // and can be copied straight into the magnitude.
    std::vector<int64_t> reduced;
    for (int64_t dim = 0; dim < magnitude.dim(); ++dim) {
        if (magnitude.size(dim) == 1) {
            reduced.push_back(dim);
        }
    }
    return direction.pow(2).sum(reduced, /*keepdim=*/true).sqrt();
}

// A short write makes the callback return false, which is how write_output_file learns of the
// failure.
void write_file(const std::string& path, const std::vector<char>& bytes) {
    write_output_file(path, [&](std::FILE* file) {
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    });
}

// Computed in double precision, so that rounding does not build up over long float32 tensors. This
// is the sample deviation (n - 1), which is NaN for a single element.
double std_of(const torch::Tensor& tensor) { return tensor.to(torch::kFloat64).std().item<double>(); }

// Wraps the state dict in an outer dict with string keys and values of any type, the form in which
// the packer looks for a generator's "model" entry.
void write_checkpoint(const std::string& path, const c10::Dict<std::string, at::Tensor>& state) {
    c10::impl::GenericDict checkpoint(c10::StringType::get(), c10::AnyType::get());
    checkpoint.insert("model", state);
    write_file(path, torch::pickle_save(checkpoint));
}

} // namespace

void fill_test_parameters(torch::nn::Module& network, uint64_t seed) {
    // Autograd refuses in-place writes to leaf parameters that require gradients, so recording is
    // off for the whole fill.
    torch::NoGradGuard no_grad;
    // One generator serves all draws in the order of named_parameters(). Adding, removing or
    // reordering a randomly drawn parameter therefore changes the values of those after it for the
    // same seed.
    at::Generator generator = at::detail::createCPUGenerator(seed);
    const auto parameters = network.named_parameters(/*recurse=*/true);
    // The map holds tensor handles that share storage with the network, so the second pass sees
    // the directions written by the first.
    std::map<std::string, torch::Tensor> by_name;
    for (const auto& parameter : parameters) {
        by_name.emplace(parameter.key(), parameter.value());
    }
    // Looks up a neighbouring parameter by swapping the suffix: "dec.ups.0.weight_g" with "_g" and
    // "_v" finds "dec.ups.0.weight_v". The name must end in `suffix`. An undefined tensor means
    // there is no such parameter.
    auto sibling = [&](const std::string& name, const std::string& suffix, const std::string& other) {
        auto found = by_name.find(name.substr(0, name.size() - suffix.size()) + other);
        return found == by_name.end() ? torch::Tensor() : found->second;
    };
    auto normal = [&](const torch::Tensor& like, double scale) {
        return torch::randn(like.sizes(), generator, torch::kFloat32) * scale;
    };
    // Directions first: the magnitudes are taken from them afterwards.
    for (const auto& parameter : parameters) {
        const std::string& name = parameter.key();
        torch::Tensor value = parameter.value();
        // Only a magnitude that has a direction beside it is put off to the second pass; another
        // name ending in "_g" is filled here like the rest.
        if (ends_with(name, "_g") && sibling(name, "_g", "_v").defined()) {
            continue;
        }
        // Tested before the dimension count, otherwise a gate with two or more dimensions would
        // get random values.
        if (ends_with(name, "grep_a")) {
            value.fill_(1.0); // gates start neutral on the relative position bias
        } else if (value.dim() >= 2) {
            // With a fan-in of 1024 the deviation is 1/32, so 1024 independent inputs of unit
            // variance sum to an output of about unit variance.
            value.copy_(normal(value, 1.0 / std::sqrt(fan_in(name, value))));
        } else if (ends_with(name, "weight")) {
            value.fill_(1.0); // layer norm scale
        } else if (ends_with(name, "bias") && sibling(name, "bias", "weight").defined() &&
                   sibling(name, "bias", "weight").dim() == 1) {
            value.zero_(); // layer norm shift
        } else {
            // Takes what is left, such as the bias of a linear or convolution layer. Under weight
            // norm such a layer has "weight_v" and no "weight", so the sibling lookup above comes
            // back undefined and its bias lands here too.
            value.copy_(normal(value, 0.02));
        }
    }
    // Weight norm computes g * v / |v|. Setting g to |v| makes the effective weight equal to v as
    // drawn, which keeps the fan-in scaling.
    for (const auto& parameter : parameters) {
        const std::string& name = parameter.key();
        torch::Tensor direction = ends_with(name, "_g") ? sibling(name, "_g", "_v") : torch::Tensor();
        if (direction.defined()) {
            torch::Tensor value = parameter.value();
            value.copy_(magnitude_for(direction, value));
        }
    }
}

void write_wavlm_test_checkpoint(const std::string& path, wavlm::WavLMModelImpl& network) {
    c10::Dict<std::string, at::Tensor> state;
    for (const auto& parameter : network.named_parameters(/*recurse=*/true)) {
        // detach() leaves out the gradient history without copying the values.
        state.insert(wavlm::wavlm_checkpoint_name(parameter.key()), parameter.value().detach());
    }
    write_checkpoint(path, state);
}

void write_freevc_generator_test_checkpoint(const std::string& path, freevc::FreeVCModelImpl& network) {
    c10::Dict<std::string, at::Tensor> state;
    for (const auto& parameter : network.named_parameters(/*recurse=*/true)) {
        const std::string name = freevc::freevc_key_map(parameter.key());
        // rfind with position 0 is a prefix test. The speaker encoder is left out because the
        // packer reads it from a checkpoint of its own.
        if (name.rfind("enc_spk_ex.", 0) != 0) {
            state.insert(name, parameter.value().detach());
        }
    }
    write_checkpoint(path, state);
}

// The generator weights equal those of make_test_models for the same seed, because
// fill_test_parameters starts afresh from the seed and overwrites every parameter. No forward pass
// is run, so evaluation mode is not needed.
std::string make_generator_test_checkpoint(const std::string& directory, uint64_t seed) {
    torch::NoGradGuard no_grad;
    std::filesystem::create_directories(directory);
    const std::string path = (std::filesystem::path(directory) / "freevc-generator-test.pth").string();
    auto network = std::make_shared<freevc::FreeVCModelImpl>();
    fill_test_parameters(*network, seed);
    write_freevc_generator_test_checkpoint(path, *network);
    return path;
}

void write_freevc_test_manifest(const std::string& path, freevc::FreeVCModelImpl& network) {
    std::vector<manifest::NamedTensor> tensors;
    for (const auto& parameter : network.named_parameters(/*recurse=*/true)) {
        // Unlike the generator checkpoint, the manifest keeps the speaker encoder, so it serves as
        // the complete set of weights.
        tensors.emplace_back(freevc::freevc_key_map(parameter.key()), parameter.value().detach());
    }
    manifest::write_manifest(path, tensors);
}

torch::Tensor test_signal(uint64_t seed) {
    at::Generator generator = at::detail::createCPUGenerator(seed);
    // Sample times in seconds, from 0 to 15999/16000. The tones are at 220 Hz and 1330 Hz and
    // together stay within 0.5, plus noise of deviation 0.05.
    const auto time = torch::arange(16000, torch::kFloat32) / 16000.0;
    return 0.3 * torch::sin(2 * M_PI * 220.0 * time) + 0.2 * torch::sin(2 * M_PI * 1330.0 * time) +
           0.05 * torch::randn({16000}, generator, torch::kFloat32);
}

void check_freevc_forward(freevc::FreeVCModelImpl& network, const torch::Tensor& content, uint64_t seed,
                          TestModelCheck& check) {
    torch::NoGradGuard no_grad;
    // Seeded one above the caller's seed, so the mel values do not repeat the random stream that
    // filled the weights.
    at::Generator generator = at::detail::createCPUGenerator(seed + 1);
    const torch::Tensor mels = torch::rand({1, 40, 160}, generator, torch::kFloat32);
    const torch::Tensor embedding = network.enc_spk_ex->forward(mels);
    const auto [prior_mean, prior_log_scale] = network.enc_p->forward(content);
    // The prior mean goes into the flow directly, with no noise sampled around it. The same
    // embedding conditions both the flow and the generator. The caller is expected to have put the
    // network in evaluation mode.
    const torch::Tensor latent = network.flow->forward(prior_mean, embedding, /*reverse=*/true);
    const torch::Tensor waveform = network.dec->forward(latent, embedding);
    check.prior_mean_std = std_of(prior_mean);
    check.latent_std = std_of(latent);
    check.samples = waveform.numel();
    check.waveform_std = std_of(waveform);
    check.waveform_peak = waveform.abs().max().item<double>();
}

TestModelCheck make_test_models(const std::string& directory, uint64_t seed, TestModelPaths& paths) {
    torch::NoGradGuard no_grad;
    std::filesystem::create_directories(directory);
    paths.wavlm_checkpoint = (std::filesystem::path(directory) / "wavlm-test.pt").string();
    paths.freevc_manifest = (std::filesystem::path(directory) / "freevc-test.manifest").string();

    TestModelCheck check;
    torch::Tensor content;
    {
        // The inner scope releases the WavLM network before the FreeVC one is built, so the two
        // full-size models are not held in memory together. Only `content` outlives it, and with
        // gradients off it keeps no graph alive.
        auto wavlm_network = std::make_shared<wavlm::WavLMModelImpl>();
        wavlm_network->eval();
        fill_test_parameters(*wavlm_network, seed);
        write_wavlm_test_checkpoint(paths.wavlm_checkpoint, *wavlm_network);
        const torch::Tensor features = wavlm_network->forward(test_signal(seed).unsqueeze(0));
        check.frames = features.size(1);
        check.features_std = std_of(features);
        // From [1, frames, channels] to the [1, channels, frames] order that the content encoder
        // takes.
        content = features.transpose(1, 2).contiguous();
    }
    auto freevc_network = std::make_shared<freevc::FreeVCModelImpl>();
    freevc_network->eval();
    fill_test_parameters(*freevc_network, seed);
    // Both files are on disk before the FreeVC check runs, so an exception from that check leaves
    // them behind.
    write_freevc_test_manifest(paths.freevc_manifest, *freevc_network);
    check_freevc_forward(*freevc_network, content, seed, check);
    return check;
}

} // namespace timbre::model_tools
