// Recognising, loading and releasing TorchScript models.
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "timbre.h"
#include "torchscript/archive_check.h"
#include "base/blas_pool.h"
#include "base/device.h"
#include "base/error_text.h"
#include "torchscript/last_error.h"
#include "base/thread_count.h"
#include "torchscript/torch_model.h"

extern "C" {

int torch_is_torchscript(const char* path) noexcept {
    timbre::clear_error();
    if (path == nullptr) {
        return 0;
    }
    // Whatever the loader refuses (it reads debug information too, by default)
    // is simply "not TorchScript": no text, no line. A damaged archive never
    // reaches the loader.
    return timbre::guarded(0, timbre::ignore_error, [&] {
        if (!timbre::torchscript_archive_problem(path).empty()) {
            return 0;
        }
        torch::jit::load(path, c10::Device(c10::DeviceType::CPU));
        return 1;
    });
}

TorchModel* torch_load_model(const char* path, int cuda_flag) noexcept {
    timbre::clear_error();
    if (path == nullptr) {
        timbre::set_error("model_path is NULL");
        return nullptr;
    }
    auto report = [path](const char* what) { timbre::set_error("Failed to load model '%s': %s", path, what); };
    return timbre::guarded<TorchModel*>(nullptr, report, [&]() -> TorchModel* {
        if (!std::ifstream(path).good()) {
            timbre::set_error("File not found: %s", path);
            return nullptr;
        }
        timbre::warn_once_about_blas_pool();
        timbre::follow_thread_count();
        const c10::Device device = timbre::select_device(cuda_flag);
        if (cuda_flag != 0 && device.is_cpu()) {
            std::fprintf(stderr, "[torch_wrapper] WARN: CUDA requested but not available, using CPU\n");
        }
        const std::string problem = timbre::torchscript_archive_problem(path);
        if (!problem.empty()) {
            throw std::runtime_error(problem);
        }
        torch::jit::Module module = torch::jit::load(path, device);
        module.train(false);
        auto model = std::make_unique<TorchModel>(TorchModel{std::move(module), device, path});
        std::fprintf(stderr, "[torch_wrapper] Loaded model: %s (device=%s)\n", path, device.str().c_str());
        return model.release();
    });
}

void torch_unload_model(TorchModel* model) noexcept {
    if (model == nullptr) {
        return;
    }
    timbre::guarded_void(timbre::ignore_error, [&] {
        std::fprintf(stderr, "[torch_wrapper] Unloaded model: %s\n", model->path.c_str());
        delete model;
    });
}

} // extern "C"
