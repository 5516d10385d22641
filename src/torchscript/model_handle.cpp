/*
 * Probes, loads and frees TorchScript models. Probing and loading both run the archive check first
 * and pass its answer to loaded(), which picks the error status from it. A loaded model is handed
 * out as a unique_ptr; once released to a raw pointer, it has to come back through unload_model.
 */
#include "torchscript/model_handle.h"

#include <new>
#include <stdexcept>

#include "base/blas_pool.h"
#include "base/device.h"
#include "base/log.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "timbre.h"
#include "torchscript/archive_check.h"

namespace timbre {
namespace {

const char* tag() { return unit_tag(Unit::runner); }

// The loader's module; its refusal in the library's terms. `checked_zip`
// tells whether the file passed the archive check as a zip archive: a sound
// archive it still refuses holds code or contents the model cannot run.
torch::jit::Module loaded(const std::string& path, c10::Device device, bool checked_zip) {
    const TimbreStatus status = checked_zip ? TIMBRE_ERROR_MODEL : TIMBRE_ERROR_FORMAT;
    const char* what = checked_zip ? "the model cannot be loaded" : "not a TorchScript model";
    try {
        return torch::jit::load(path, device);
    } catch (const std::bad_alloc&) {
        // Has to precede the std::exception handler, which would turn lack of memory into a
        // verdict on the file.
        throw;
    } catch (const c10::Error& e) {
        fail(status, "%s: %s: %s", path.c_str(), what, e.what_without_backtrace());
    } catch (const std::exception& e) {
        fail(status, "%s: %s: %s", path.c_str(), what, e.what());
    }
}

} // namespace

bool is_torchscript(const std::string& path) {
    try {
        const bool checked_zip = check_torchscript_archive(path);
        // Loads the whole model on the CPU and drops it at once, so a yes costs a full load.
        loaded(path, c10::Device(c10::DeviceType::CPU), checked_zip);
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Error& e) {
        // Lack of memory says nothing about the file, so it is passed on and not answered with
        // false.
        if (e.status() == TIMBRE_ERROR_OUT_OF_MEMORY) {
            throw;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<TorchModel> load_model(const std::string& path, int cuda_flag) {
    // Damaged archives never reach the loader.
    const bool checked_zip = check_torchscript_archive(path);
    warn_once_about_blas_pool();
    follow_thread_count();
    const c10::Device device = select_device(cuda_flag);
    // Falling back to the CPU is a warning, not a failure; the model records the device really
    // used.
    if (cuda_flag != 0 && device.is_cpu()) {
        log_line(TIMBRE_LOG_WARNING, "%s WARN: CUDA requested but not available, using CPU", tag());
    }
    torch::jit::Module module = loaded(path, device, checked_zip);
    try {
        // Evaluation mode makes layers such as dropout and batch normalisation behave as for
        // inference.
        module.train(false);
    } catch (const c10::Error& e) {
        fail(TIMBRE_ERROR_MODEL, "%s: the model cannot be switched to evaluation mode: %s", path.c_str(),
             e.what_without_backtrace());
    }
    auto model = std::make_unique<TorchModel>(TorchModel{std::move(module), device, path});
    log_line(TIMBRE_LOG_INFO, "%s Loaded model: %s (device=%s)", tag(), path.c_str(), device.str().c_str());
    return model;
}

void unload_model(TorchModel* model) noexcept {
    if (model == nullptr) {
        return;
    }
    // Logged before the delete, since the path belongs to the model.
    log_line(TIMBRE_LOG_INFO, "%s Unloaded model: %s", tag(), model->path.c_str());
    delete model;
}

} // namespace timbre
