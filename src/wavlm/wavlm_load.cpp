// Loading a WavLM network and running it on samples.
#include <system_error>

#include <torch/torch.h>

#include "base/bfloat16_support.h"
#include "base/blas_pool.h"
#include "base/device.h"
#include "base/fill_report.h"
#include "base/finite_values.h"
#include "base/log.h"
#include "base/rethrow.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "speech_encoder/encoder_config.h"
#include "speech_encoder/folder_weights.h"
#include "speech_encoder/state_dict_loader.h"
#include "wavlm/wavlm.h"

namespace timbre::wavlm {

std::unique_ptr<WavLMContext> load(const std::filesystem::path& checkpoint, const LoadOptions& options) {
    std::error_code error;
    if (!std::filesystem::exists(checkpoint, error)) {
        if (error) {
            fail(TIMBRE_ERROR_IO, "Cannot open %s: %s", checkpoint.c_str(), error.message().c_str());
        }
        fail(TIMBRE_ERROR_IO, "Not found: %s", checkpoint.c_str());
    }
    warn_once_about_blas_pool();
    follow_thread_count();
    // The load's steps are copies and conversions bound by memory: shared out
    // by whole tensors where they are large (item_threads.h), else on this
    // thread, never split by each operator over the OpenMP pool.
    const SmallStageThreads one_thread;
    const c10::Device device = select_device(options.cuda ? 1 : 0);
    if (options.bfloat16() && device.is_cpu()) {
        require_cpu_bfloat16();
    }

    // A model folder says what network it holds; a file is the authors' WavLM Large.
    const bool folder = std::filesystem::is_directory(checkpoint, error);
    EncoderConfig config = folder ? read_encoder_config(checkpoint / "config.json") : EncoderConfig::wavlm_large();

    auto context = std::make_unique<WavLMContext>();
    context->device = device;
    context->path = checkpoint.string();
    // Copies land on the CPU; the filled network moves to the device after.
    const auto build_and_fill = [&] {
        context->model = WavLMModel(config);
        context->model->eval();
        return folder ? fill_from_folder(*context->model, checkpoint, config.model_type)
                      : fill_from_checkpoint(*context->model, checkpoint);
    };
    // Strict, built without initial values, which a complete file replaces
    // all (an incomplete one is refused); otherwise with them, for what an
    // incomplete file leaves. Filled once either way.
    config.initial_values = !options.strict;
    config.bfloat16_projections = options.bfloat16();
    const FillReport report = build_and_fill();
    if (options.strict) {
        require_complete(report, (folder ? "Model folder " : "WavLM checkpoint ") + checkpoint.string());
    }
    context->model->to(device);
    // On the device: the rebuilt positional kernel is no parameter that a move would take along.
    if (options.bfloat16()) {
        context->model->use_bfloat16_products();
    } else {
        context->model->use_packed_products();
    }
    log_line(TIMBRE_LOG_INFO, "[wavlm] Ready: %s (device=%s%s)", checkpoint.c_str(), device.str().c_str(),
             options.bfloat16() ? ", bfloat16 products" : "");
    return context;
}

namespace {

// A copy on the context's device, shaped [1, count]: the network never sees
// the caller's memory.
torch::Tensor network_input(const WavLMContext& context, const torch::Tensor& samples) {
    // Without the forced copy, float samples already on the context's device would come back from
    // `to` as the caller's own storage.
    return samples.reshape({1, -1}).to(context.device, torch::kFloat, /*non_blocking=*/false, /*copy=*/true);
}

} // namespace

// Runs `extract` on finite samples and refuses a result that is not finite.
template <typename Extract>
torch::Tensor finite_extraction(const torch::Tensor& samples, Extract&& extract) {
    // Checked ahead of the network, so that NaN in the samples is reported as a bad argument and
    // not as a failure of the model.
    require_finite_input(samples, "samples");
    follow_thread_count();
    const torch::Tensor features = network_call(TIMBRE_ERROR_MODEL, "Extract", extract);
    require_finite_result(features, "Extract: the features", samples);
    return features;
}

torch::Tensor extract_features(const WavLMContext& context, const torch::Tensor& samples) {
    return finite_extraction(samples, [&] {
        // The module holder is a shared pointer: copying it out of the const context gives a
        // non-const handle to the same network, which forward needs, and copies no weights.
        WavLMModel network = context.model;
        return network->forward(network_input(context, samples)).select(0, 0);
    });
}

void check_layer(const WavLMContext& context, int64_t layer) {
    const int64_t layers = context.model->layer_count();
    // Both ends are allowed, since state 0 is the transformer's input: with 24 layers, 0 to 24
    // pass while -1 and 25 are refused.
    if (layer < 0 || layer > layers) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "layer %lld is outside 0..%lld", static_cast<long long>(layer),
             static_cast<long long>(layers));
    }
}

torch::Tensor extract_layer_features(const WavLMContext& context, const torch::Tensor& samples, int64_t layer) {
    // Needed before the pass: a negative layer would match no state and leave `kept` undefined,
    // and one past the end would index beyond the layer list. It also means that a bad layer is
    // reported before bad samples.
    check_layer(context, layer);
    return finite_extraction(samples, [&] {
        WavLMModel network = context.model;
        torch::Tensor kept;
        network->hidden_states(network_input(context, samples), layer, BlockSizes{},
                               [&](int64_t index, const torch::Tensor& state) {
                                   // States 0..layer all arrive here, and the earlier ones are let
                                   // go. The one kept is a view without the batch dimension, not a
                                   // copy.
                                   if (index == layer) {
                                       kept = state.select(0, 0);
                                   }
                               });
        return kept;
    });
}

torch::Tensor extract_all_layer_features(const WavLMContext& context, const torch::Tensor& samples) {
    return finite_extraction(samples, [&] {
        WavLMModel network = context.model;
        const int64_t layers = network->layer_count();
        torch::Tensor all;
        network->hidden_states(network_input(context, samples), layers, BlockSizes{},
                               [&](int64_t index, const torch::Tensor& state) {
                                   // The frame count is known only once the first state arrives,
                                   // so the result is allocated then. One second of samples on 24
                                   // layers gives [25, 49, 1024].
                                   if (index == 0) {
                                       all = torch::empty({layers + 1, state.size(1), state.size(2)}, torch::kFloat);
                                   }
                                   // Copied to the CPU state by state, so this function does not
                                   // hold all of them on the device at once.
                                   all.select(0, index).copy_(state.select(0, 0));
                               });
        return all;
    });
}

} // namespace timbre::wavlm
