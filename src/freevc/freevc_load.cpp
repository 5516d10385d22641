// Building the voice converter.
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "base/blas_pool.h"
#include "base/device.h"
#include "base/log.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "freevc/freevc.h"
#include "freevc/freevc_key_map.h"
#include "timbre_manifest.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

struct ManifestRelease {
    void operator()(ManifestData* manifest) const noexcept { manifest_free(manifest); }
};
using ManifestHandle = std::unique_ptr<ManifestData, ManifestRelease>;

// Fills `network` (on the host) from the manifest at `path`; the count filled.
int fill_network(FreeVCModelImpl& network, const std::filesystem::path& path) {
    ManifestHandle manifest(manifest_load(path.string()));
    if (!manifest) {
        std::error_code error;
        fail(std::filesystem::exists(path, error) ? TIMBRE_ERROR_FORMAT : TIMBRE_ERROR_IO,
             "Failed to load manifest: %s", path.c_str());
    }
    // The manifest's fill reports a failed name mapping only as its count:
    // the mapping's own reason is kept here.
    std::exception_ptr mapping_failure;
    const auto mapped = [&](const std::string& name) {
        try {
            return freevc_key_map(name);
        } catch (...) {
            mapping_failure = std::current_exception();
            throw;
        }
    };
    const int loaded = manifest_load_into_module(manifest.get(), network, mapped);
    if (mapping_failure) {
        std::rethrow_exception(mapping_failure);
    }
    if (loaded < 0) {
        fail(TIMBRE_ERROR_FORMAT, "Failed to load manifest: %s: its tensors could not be read", path.c_str());
    }
    if (loaded == 0) {
        fail(TIMBRE_ERROR_MODEL, "No parameters loaded");
    }
    return loaded;
}

// The companion, or the reason it did not load (then warned about).
void load_companion(FreeVCContext& context, const std::filesystem::path& path, const LoadOptions& options) {
    try {
        context.wavlm = wavlm::load(path, options);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        context.wavlm_failure = e.what();
        log_line(TIMBRE_LOG_WARNING, "[freevc] WARNING: WavLM load failed, voice conversion won't work: %s", e.what());
    }
}

} // namespace

std::unique_ptr<FreeVCContext> load(const std::filesystem::path& manifest,
                                    const std::optional<std::filesystem::path>& wavlm, const LoadOptions& options) {
    warn_once_about_blas_pool();
    follow_thread_count();
    const c10::Device device = select_device(options.cuda ? 1 : 0);
    auto context = std::make_unique<FreeVCContext>(FreeVCModel(nullptr), device);

    // Filled on the host, where the manifest's tensors are read.
    context->model = FreeVCModel();
    context->model->eval();
    const int loaded = fill_network(*context->model, manifest);
    context->model->to(device);
    log_line(TIMBRE_LOG_INFO, "[freevc] Loaded %d params from %s", loaded, manifest.c_str());

    if (wavlm) {
        load_companion(*context, *wavlm, options);
    }
    return context;
}

} // namespace timbre::freevc
