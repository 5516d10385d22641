// Building and releasing the voice converter.
#include <cstdio>
#include <memory>

#include "freevc/freevc_context.h"
#include "freevc/freevc_error.h"
#include "freevc/freevc_key_map.h"
#include "timbre.h"
#include "timbre_manifest.h"
#include "base/blas_pool.h"
#include "base/device.h"
#include "base/error_text.h"
#include "base/load_options.h"
#include "base/thread_count.h"

namespace timbre::freevc {
namespace {

struct ManifestRelease {
    void operator()(ManifestData* manifest) const noexcept { manifest_free(manifest); }
};
using ManifestHandle = std::unique_ptr<ManifestData, ManifestRelease>;

FreeVCContext* load_context(const char* model_path, const char* wavlm_path, int cuda_flag) {
    if (model_path == nullptr) {
        set_freevc_error("NULL path");
        return nullptr;
    }
    warn_once_about_blas_pool();
    follow_thread_count();
    const c10::Device device = select_device(cuda_flag);
    auto context = std::make_unique<FreeVCContext>(FreeVCModel(nullptr), device);

    ManifestHandle manifest(manifest_load(model_path));
    if (!manifest) {
        set_freevc_error("Failed to load manifest: %s", model_path);
        return nullptr;
    }
    // Filled on the host, where the manifest's tensors are read.
    context->model = FreeVCModel();
    context->model->eval();
    const int loaded = manifest_load_into_module(manifest.get(), *context->model, freevc_key_map);
    manifest.reset();
    if (loaded <= 0) {
        set_freevc_error("No parameters loaded");
        return nullptr;
    }
    context->model->to(device);
    std::fprintf(stderr, "[freevc] Loaded %d params from %s\n", loaded, model_path);

    if (wavlm_path != nullptr) {
        context->wavlm = wavlm_load(wavlm_path, cuda_flag);
        if (context->wavlm == nullptr) {
            std::fprintf(stderr, "[freevc] WARNING: WavLM load failed, voice conversion won't work\n");
        }
    }
    return context.release();
}

} // namespace
} // namespace timbre::freevc

extern "C" {

FreeVCContext* freevc_load(const char* model_path, const char* wavlm_path, int cuda_flag) noexcept {
    return timbre::guarded<FreeVCContext*>(
        nullptr, [](const char* message) { timbre::freevc::set_freevc_error("Load failed: %s", message); },
        [&] { return timbre::freevc::load_context(model_path, wavlm_path, cuda_flag); });
}

FreeVCContext* freevc_load_with_options(const char* model_path, const char* wavlm_path,
                                        const TimbreLoadOptions* options) noexcept {
    return timbre::guarded<FreeVCContext*>(
        nullptr, [](const char* message) { timbre::freevc::set_freevc_error("Load failed: %s", message); },
        [&] {
            const timbre::LoadOptions checked = timbre::checked_load_options(options);
            return timbre::freevc::load_context(model_path, wavlm_path, checked.cuda ? 1 : 0);
        });
}

void freevc_unload(FreeVCContext* context) noexcept {
    if (context == nullptr) {
        return;
    }
    timbre::guarded_void(timbre::ignore_error, [&] {
        wavlm_unload(context->wavlm);
        context->wavlm = nullptr;
        std::fprintf(stderr, "[freevc] Unloaded\n");
        delete context;
    });
}

} // extern "C"
