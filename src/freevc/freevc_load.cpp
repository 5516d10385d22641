// Building the voice converter.
#include <memory>
#include <string>

#include "base/bfloat16_support.h"
#include "base/blas_pool.h"
#include "base/device.h"
#include "base/fill_report.h"
#include "base/log.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "freevc/freevc.h"
#include "freevc/mel_frames.h"
#include "freevc_network/freevc_key_map.h"
#include "manifest/manifest_reader.h"
#include "manifest/module_loader.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

// Fills `network` (on the host) from the manifest at `path`; the count filled.
int fill_network(FreeVCModelImpl& network, const std::filesystem::path& path, bool strict) {
    const std::unique_ptr<ManifestData> manifest = manifest::load_manifest(path.string());
    // The network is filled in place on the host, so it must not have been moved or changed to
    // bfloat16 yet.
    const FillReport report = manifest::fill_module(*manifest, network, freevc_key_map);
    // This holds without strict loading too: a manifest that fills nothing is refused either way,
    // while a partial fill passes here and is examined only under `strict`.
    if (report.filled == 0) {
        fail(TIMBRE_ERROR_MODEL, "Manifest %s: none of the network's parameters is in it", path.c_str());
    }
    if (strict) {
        require_complete(report, "Manifest " + path.string());
    }
    return report.filled;
}

// The companion, or the reason it did not load (then warned about; strict
// loading refuses the whole converter instead).
void load_companion(FreeVCContext& context, const std::filesystem::path& path, const LoadOptions& options) {
    try {
        context.wavlm = wavlm::load(path, options);
        const wavlm::EncoderConfig& config = context.wavlm->model->config();
        if (!config.is_wavlm_large()) {
            context.wavlm.reset();
            fail(TIMBRE_ERROR_MODEL,
                 "%s holds a %s encoder of %lld layers of width %lld; the converter's content features are WavLM "
                 "Large's (24 layers of width 1024)",
                 path.c_str(), config.model_type.c_str(), static_cast<long long>(config.layers),
                 static_cast<long long>(config.hidden_size));
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on even when loading is not strict, instead of being
        // recorded as a companion that did not load. This handler must stand before the
        // std::exception one, which would catch it as well.
        throw;
    } catch (const std::exception& e) {
        if (options.strict) {
            // An Error keeps its own status through the rewrapping; an exception of another type
            // is given the model status.
            const auto* error = dynamic_cast<const Error*>(&e);
            throw Error(error != nullptr ? error->status() : TIMBRE_ERROR_MODEL,
                        std::string("WavLM companion: ") + e.what());
        }
        context.wavlm_failure = e.what();
        log_line(TIMBRE_LOG_WARNING, "[freevc] WARNING: WavLM load failed, voice conversion won't work: %s", e.what());
    }
}

} // namespace

// Device and bfloat16 support are settled first, so a request the CPU cannot meet fails before any
// weights are read. The companion comes last. An exception at any step releases the partly built
// context through its unique_ptr.
std::unique_ptr<FreeVCContext> load(const std::filesystem::path& manifest,
                                    const std::optional<std::filesystem::path>& wavlm, const LoadOptions& options) {
    warn_once_about_blas_pool();
    follow_thread_count();
    const c10::Device device = select_device(options.cuda ? 1 : 0);
    if (options.bfloat16() && device.is_cpu()) {
        require_cpu_bfloat16();
    }
    const MelScale speaker_scale = options.htk_speaker_mel ? MelScale::htk : MelScale::slaney;
    // Passing nullptr makes an empty holder and builds no network; the default construction
    // further down is what builds one.
    auto context = std::make_unique<FreeVCContext>(
        FreeVCModel(nullptr), device,
        mel_filterbank(speaker_scale, torch::TensorOptions().dtype(torch::kFloat).device(device)));

    // Filled on the host, where the manifest's tensors are read.
    context->model = FreeVCModel();
    context->model->eval();
    const int loaded = fill_network(*context->model, manifest, options.strict);
    // The move must precede the bfloat16 step, which rebuilds kernels from the weights already
    // filled and placed on the device.
    context->model->to(device);
    // On the device: the rebuilt kernels are no parameters that a move would take along.
    if (options.bfloat16()) {
        use_bfloat16_products(*context->model);
    }
    log_line(TIMBRE_LOG_INFO, "[freevc] Loaded %d params from %s%s%s", loaded, manifest.c_str(),
             options.bfloat16() ? " (bfloat16 products)" : "",
             options.htk_speaker_mel ? " (HTK speaker filterbank)" : "");

    // With no companion path given, the context is returned without an encoder and without a
    // failure text from this function.
    if (wavlm) {
        load_companion(*context, *wavlm, options);
    }
    return context;
}

} // namespace timbre::freevc
