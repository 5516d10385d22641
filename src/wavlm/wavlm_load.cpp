// Loading a WavLM network and running it on samples.
#include <system_error>

#include <torch/torch.h>

#include "base/blas_pool.h"
#include "base/device.h"
#include "base/fill_report.h"
#include "base/finite_values.h"
#include "base/log.h"
#include "base/rethrow.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "wavlm/state_dict_loader.h"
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
    const c10::Device device = select_device(options.cuda ? 1 : 0);

    auto context = std::make_unique<WavLMContext>();
    context->device = device;
    context->path = checkpoint.string();
    context->model = WavLMModel();
    context->model->eval();
    // Copies land on the CPU; the filled network moves to the device after.
    const FillReport report = fill_from_checkpoint(*context->model, checkpoint);
    if (options.strict) {
        require_complete(report, "WavLM checkpoint " + checkpoint.string());
    }
    context->model->to(device);
    log_line(TIMBRE_LOG_INFO, "[wavlm] Ready: %s (device=%s)", checkpoint.c_str(), device.str().c_str());
    return context;
}

torch::Tensor extract_features(const WavLMContext& context, const torch::Tensor& samples) {
    require_finite_input(samples, "samples");
    follow_thread_count();
    const torch::Tensor features = network_call(TIMBRE_ERROR_MODEL, "Extract", [&] {
        WavLMModel network = context.model;
        // A copy: the network never sees the caller's memory.
        const torch::Tensor x = samples.reshape({1, -1}).to(context.device, torch::kFloat, /*non_blocking=*/false,
                                                            /*copy=*/true);
        return network->forward(x).select(0, 0);
    });
    require_finite_result(features, "Extract: the features", samples);
    return features;
}

} // namespace timbre::wavlm
