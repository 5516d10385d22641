// The exported WavLM functions: load a checkpoint, extract features, unload.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <torch/torch.h>

#include "timbre.h"
#include "base/blas_pool.h"
#include "base/device.h"
#include "base/error_text.h"
#include "base/load_options.h"
#include "base/thread_count.h"
#include "wavlm/state_dict_loader.h"
#include "wavlm/wavlm_context.h"
#include "wavlm/wavlm_error.h"

namespace timbre::wavlm {
namespace {

// The unique_ptr owns the context until the last line, so an early return or an exception frees
// the half-built network. The cheap checks come first: no network is built for a null path or a
// file that does not open.
WavLMContext* load_context(const char* path, int cuda_flag) {
    if (path == nullptr) {
        set_wavlm_error("NULL path");
        return nullptr;
    }
    if (!std::ifstream(path).good()) {
        set_wavlm_error("Not found: %s", path);
        return nullptr;
    }
    warn_once_about_blas_pool();
    follow_thread_count();
    // Chosen before the network is built, so that a throw here costs no construction and no
    // reading of the checkpoint.
    const c10::Device device = select_device(cuda_flag);

    auto context = std::make_unique<WavLMContext>();
    context->device = device;
    context->path = path;
    context->model = WavLMModel();
    context->model->eval();
    // Copies land on the CPU; the filled network moves to the device after.
    if (!load_wavlm_checkpoint(*context->model, context->path)) {
        set_wavlm_error("Failed to load state dict: %s", path);
        return nullptr;
    }
    context->model->to(device);
    std::fprintf(stderr, "[wavlm] Ready: %s (device=%s)\n", path, device.str().c_str());
    // Ownership leaves the unique_ptr here; from now on the context lives until wavlm_unload
    // deletes it.
    return context.release();
}

float* extract(WavLMContext& context, const float* samples, int32_t count, int32_t* out_dim, int32_t* out_frames) {
    follow_thread_count();
    // The caller's buffer is only read: the framework works on its own copy.
    torch::Tensor x = torch::from_blob(const_cast<float*>(samples), {1, count}, torch::kFloat).clone();
    // Returns the same tensor when the context is on the CPU, which is why the clone above is
    // needed as well.
    x = x.to(context.device);

    // select drops the batch dimension of 1, [1, frames, dim] to [frames, dim]. The memcpy below
    // needs the values on the CPU and in one contiguous run, row after row.
    const torch::Tensor y = context.model->forward(x).select(0, 0).contiguous().to(torch::kCPU);
    const int64_t frames = y.size(0);
    const int64_t dim = y.size(1);
    // For 16000 samples the network gives (16000 - 400) / 320 + 1 = 49 frames, so 49 * 1024 * 4 =
    // 200704 bytes.
    const auto bytes = static_cast<std::size_t>(y.numel()) * sizeof(float);

    // Plain malloc, so the buffer belongs to the caller and is to be released with free, not
    // delete. The two sizes are written only after the copy, so they are still 0 when this fails.
    auto* features = static_cast<float*>(std::malloc(bytes));
    if (features == nullptr) {
        set_wavlm_error("malloc");
        return nullptr;
    }
    std::memcpy(features, y.data_ptr<float>(), bytes);
    *out_frames = static_cast<int32_t>(frames); // frames <= count
    *out_dim = static_cast<int32_t>(dim);
    return features;
}

} // namespace
} // namespace timbre::wavlm

extern "C" {

WavLMContext* wavlm_load(const char* checkpoint_path, int cuda_flag) noexcept {
    using namespace timbre::wavlm;
    const auto report = [](const char* message) { set_wavlm_error("Init failed: %s", message); };
    // The function is noexcept, so an exception that got past guarded would end the process;
    // inside it, the result is the null pointer and the message goes to `report`.
    return timbre::guarded<WavLMContext*>(nullptr, report, [&] { return load_context(checkpoint_path, cuda_flag); });
}

WavLMContext* wavlm_load_with_options(const char* checkpoint_path, const TimbreLoadOptions* options) noexcept {
    using namespace timbre::wavlm;
    const auto report = [](const char* message) { set_wavlm_error("Init failed: %s", message); };
    return timbre::guarded<WavLMContext*>(nullptr, report, [&] {
        // Checked inside the guarded call, so that options it refuses by throwing are reported
        // like any other load failure.
        const timbre::LoadOptions checked = timbre::checked_load_options(options);
        return load_context(checkpoint_path, checked.cuda ? 1 : 0);
    });
}

float* wavlm_extract_features(WavLMContext* context, const float* samples, int32_t count, int32_t* out_dim,
                              int32_t* out_frames) noexcept {
    using namespace timbre::wavlm;
    // Tested before the outputs are zeroed, since either output pointer may be the null one. After
    // this return the caller's two sizes are therefore untouched, whereas a later failure leaves
    // them at 0.
    if (context == nullptr || samples == nullptr || count <= 0 || out_dim == nullptr || out_frames == nullptr) {
        set_wavlm_error("Bad args");
        return nullptr;
    }
    *out_dim = 0;
    *out_frames = 0;
    const auto report = [](const char* message) { set_wavlm_error("Extract failed: %s", message); };
    return timbre::guarded<float*>(nullptr, report,
                                   [&] { return extract(*context, samples, count, out_dim, out_frames); });
}

void wavlm_unload(WavLMContext* context) noexcept {
    // Unloading null does nothing and logs nothing.
    if (context == nullptr) {
        return;
    }
    timbre::guarded_void(timbre::ignore_error, [&] {
        std::fprintf(stderr, "[wavlm] Unloaded\n");
        delete context;
    });
}

} // extern "C"
