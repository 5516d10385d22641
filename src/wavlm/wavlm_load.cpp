// Loading a WavLM network and running it on samples.
#include <system_error>

#include <torch/torch.h>

#include "base/bfloat16_support.h"
#include "base/blas_pool.h"
#include "base/device.h"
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
        fail(TIMBRE_ERROR_IO, "Not found: %s", checkpoint.c_str());
    }
    warn_once_about_blas_pool();
    follow_thread_count();
    const c10::Device device = select_device(options.cuda ? 1 : 0);
    if (options.bfloat16() && device.is_cpu()) {
        require_cpu_bfloat16();
    }

    auto context = std::make_unique<WavLMContext>();
    context->device = device;
    context->path = checkpoint.string();
    context->model = WavLMModel();
    context->model->eval();
    // Copies land on the CPU; the filled network moves to the device after.
    fill_from_checkpoint(*context->model, checkpoint);
    context->model->to(device);
    // On the device: the rebuilt positional kernel is no parameter that a move would take along.
    if (options.bfloat16()) {
        context->model->use_bfloat16_products();
    }
    log_line(TIMBRE_LOG_INFO, "[wavlm] Ready: %s (device=%s%s)", checkpoint.c_str(), device.str().c_str(),
             options.bfloat16() ? ", bfloat16 products" : "");
    return context;
}

torch::Tensor extract_features(const WavLMContext& context, const torch::Tensor& samples) {
    follow_thread_count();
    return network_call(TIMBRE_ERROR_MODEL, "Extract", [&] {
        WavLMModel network = context.model;
        // A copy: the network never sees the caller's memory.
        const torch::Tensor x = samples.reshape({1, -1}).to(context.device, torch::kFloat, /*non_blocking=*/false,
                                                            /*copy=*/true);
        return network->forward(x).select(0, 0);
    });
}

} // namespace timbre::wavlm
