// The exported WavLM functions, each a guard around the unit's internal call.
#include <cstdlib>
#include <cstring>

#include <torch/torch.h>

#include "base/boundary.h"
#include "base/load_options.h"
#include "base/log.h"
#include "timbre.h"
#include "wavlm/wavlm.h"

namespace {

WavLMContext* load_checked(const char* checkpoint_path, const timbre::LoadOptions& options) {
    if (checkpoint_path == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "NULL path");
    }
    return timbre::wavlm::load(checkpoint_path, options).release();
}

[[noreturn]] void fail_argument(const char* what) { timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s", what); }

} // namespace

extern "C" {

WavLMContext* wavlm_load(const char* checkpoint_path, int cuda_flag) noexcept {
    return timbre::api_call<WavLMContext*>(timbre::Unit::wavlm, nullptr, [&] {
        return load_checked(checkpoint_path, timbre::load_options_from_flag(cuda_flag));
    });
}

WavLMContext* wavlm_load_with_options(const char* checkpoint_path, const TimbreLoadOptions* options) noexcept {
    return timbre::api_call<WavLMContext*>(timbre::Unit::wavlm, nullptr, [&] {
        const timbre::LoadOptions checked = timbre::checked_load_options(options);
        return load_checked(checkpoint_path, checked);
    });
}

float* wavlm_extract_features(WavLMContext* context, const float* samples, int32_t count, int32_t* out_dim,
                              int32_t* out_frames) noexcept {
    return timbre::api_call<float*>(timbre::Unit::wavlm, nullptr, [&] {
        if (context == nullptr) {
            fail_argument("context is NULL");
        }
        if (samples == nullptr) {
            fail_argument("samples is NULL");
        }
        if (count <= 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "count is %d (must be positive)", static_cast<int>(count));
        }
        if (out_dim == nullptr || out_frames == nullptr) {
            fail_argument(out_dim == nullptr ? "out_dim is NULL" : "out_frames is NULL");
        }
        *out_dim = 0;
        *out_frames = 0;
        // Only read: the unit copies before the network runs.
        const torch::Tensor input = torch::from_blob(const_cast<float*>(samples), {count}, torch::kFloat);
        const torch::Tensor features = timbre::wavlm::extract_features(*context, input).contiguous().to(torch::kCPU);
        const auto bytes = static_cast<std::size_t>(features.numel()) * sizeof(float);
        auto* block = static_cast<float*>(std::malloc(bytes));
        if (block == nullptr) {
            timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for %zu bytes of features", bytes);
        }
        std::memcpy(block, features.data_ptr<float>(), bytes);
        *out_frames = static_cast<int32_t>(features.size(0)); // frames <= count
        *out_dim = static_cast<int32_t>(features.size(1));
        return block;
    });
}

void wavlm_unload(WavLMContext* context) noexcept {
    timbre::api_call_void(timbre::Unit::wavlm, [&] {
        if (context == nullptr) {
            return;
        }
        timbre::log_line(TIMBRE_LOG_INFO, "[wavlm] Unloaded");
        delete context;
    });
}

const char* wavlm_get_last_error(void) noexcept { return timbre::unit_error(timbre::Unit::wavlm); }

} // extern "C"
