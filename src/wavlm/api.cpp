// The exported WavLM functions, each a guard around the unit's internal call.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <torch/torch.h>

#include "base/boundary.h"
#include "base/load_options.h"
#include "base/log.h"
#include "timbre.h"
#include "wavlm/wavlm.h"

// The interface's figure is the network's.
static_assert(TIMBRE_WAVLM_MINIMUM_SAMPLES == timbre::wavlm::kMinimumSamples);

namespace {

// Shared by both load functions. The unique_ptr from the unit is released into a raw pointer, so
// from here on the caller owns the context and gives it back through wavlm_unload.
WavLMContext* load_checked(const char* checkpoint_path, const timbre::LoadOptions& options) {
    if (checkpoint_path == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "NULL path");
    }
    return timbre::wavlm::load(checkpoint_path, options).release();
}

// The text goes through "%s", so a percent sign in it would not be read as a format directive.
[[noreturn]] void fail_argument(const char* what) { timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s", what); }

// The checks every extraction makes before it runs.
void check_extraction(const WavLMContext* context, const float* samples, int32_t count,
                      std::initializer_list<int32_t*> out_values, std::initializer_list<const char*> out_names) {
    // The first failing check decides the message, in the order context, samples, count,
    // out-values. Callers dereference the context and write the out-values without testing them
    // again.
    if (context == nullptr) {
        fail_argument("context is NULL");
    }
    if (samples == nullptr) {
        fail_argument("samples is NULL");
    }
    if (count <= 0) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "count is %d (must be positive)", static_cast<int>(count));
    }
    // Names are walked in step with the pointers, so both lists need the same order and length.
    // With {out_dim, out_frames} and a NULL out_frames, the first pass moves on to the second name
    // and the message reads "out_frames is NULL".
    auto name = out_names.begin();
    for (int32_t* value : out_values) {
        if (value == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", *name);
        }
        ++name;
    }
}

// Out-values are zeroed only once the arguments pass, so that a bad argument
// leaves them untouched.
void zero(std::initializer_list<int32_t*> out_values) {
    // Writes without a NULL test, so check_extraction has to run first.
    for (int32_t* value : out_values) {
        *value = 0;
    }
}

// Only read: the unit copies before the network runs.
torch::Tensor borrowed(const float* samples, int32_t count) {
    // from_blob neither copies nor owns: the tensor is valid only while the caller's array is, and
    // must not outlive the call.
    return torch::from_blob(const_cast<float*>(samples), {count}, torch::kFloat);
}

// The features in a new C heap block for the caller.
float* hand_over(const torch::Tensor& features) {
    // memcpy needs one unbroken run in host memory. contiguous() lays a strided view out in
    // row-major order, and to() brings CUDA values over; each returns the tensor as it is when
    // there is nothing to do.
    const torch::Tensor values = features.contiguous().to(torch::kCPU);
    const auto bytes = static_cast<std::size_t>(values.numel()) * sizeof(float);
    auto* block = static_cast<float*>(std::malloc(bytes));
    // malloc reports failure by NULL, not by an exception, so it is turned into one here for the
    // guard.
    if (block == nullptr) {
        timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for %zu bytes of features", bytes);
    }
    std::memcpy(block, values.data_ptr<float>(), bytes);
    return block;
}

} // namespace

extern "C" {

WavLMContext* wavlm_load(const char* checkpoint_path, int cuda_flag) noexcept {
    // An exception leaving a noexcept function ends the process, so whatever can throw stays
    // inside the lambda.
    return timbre::api_call<WavLMContext*>(timbre::Unit::wavlm, nullptr, [&] {
        return load_checked(checkpoint_path, timbre::load_options_from_flag(cuda_flag));
    });
}

WavLMContext* wavlm_load_with_options(const char* checkpoint_path, const TimbreLoadOptions* options) noexcept {
    return timbre::api_call<WavLMContext*>(timbre::Unit::wavlm, nullptr, [&] {
        // Options are checked before the path: when both are bad, the options error is the one
        // reported.
        const timbre::LoadOptions checked = timbre::checked_load_options(options);
        return load_checked(checkpoint_path, checked);
    });
}

float* wavlm_extract_features(WavLMContext* context, const float* samples, int32_t count, int32_t* out_dim,
                              int32_t* out_frames) noexcept {
    return timbre::api_call<float*>(timbre::Unit::wavlm, nullptr, [&] {
        check_extraction(context, samples, count, {out_dim, out_frames}, {"out_dim", "out_frames"});
        zero({out_dim, out_frames});
        const torch::Tensor features = timbre::wavlm::extract_features(*context, borrowed(samples, count));
        // Copied before the sizes are written, so a failed allocation leaves the out-values at
        // zero. The block is row-major by frame: with a dim of 4, value 1 of frame 2 is block[2 *
        // 4 + 1] = block[9].
        float* block = hand_over(features);
        *out_frames = static_cast<int32_t>(features.size(0)); // frames <= count
        *out_dim = static_cast<int32_t>(features.size(1));
        return block;
    });
}

float* wavlm_extract_layer_features(WavLMContext* context, const float* samples, int32_t count, int32_t layer,
                                    int32_t* out_dim, int32_t* out_frames) noexcept {
    return timbre::api_call<float*>(timbre::Unit::wavlm, nullptr, [&] {
        check_extraction(context, samples, count, {out_dim, out_frames}, {"out_dim", "out_frames"});
        // Needs a non-NULL context, hence after check_extraction; comes before zero() so that a
        // refused layer, like other bad arguments, leaves the out-values untouched.
        timbre::wavlm::check_layer(*context, layer);
        zero({out_dim, out_frames});
        const torch::Tensor features =
            timbre::wavlm::extract_layer_features(*context, borrowed(samples, count), layer);
        float* block = hand_over(features);
        *out_frames = static_cast<int32_t>(features.size(0));
        *out_dim = static_cast<int32_t>(features.size(1));
        return block;
    });
}

float* wavlm_extract_all_layer_features(WavLMContext* context, const float* samples, int32_t count,
                                        int32_t* out_layers, int32_t* out_dim, int32_t* out_frames) noexcept {
    return timbre::api_call<float*>(timbre::Unit::wavlm, nullptr, [&] {
        check_extraction(context, samples, count, {out_layers, out_dim, out_frames},
                         {"out_layers", "out_dim", "out_frames"});
        zero({out_layers, out_dim, out_frames});
        const torch::Tensor features = timbre::wavlm::extract_all_layer_features(*context, borrowed(samples, count));
        // Layout is [layers, frames, dim], whereas the parameters run layers, dim, frames. Value d
        // of frame f in layer l is block[(l * frames + f) * dim + d]; for 2 layers, 3 frames and a
        // dim of 4, the last is (1 * 3 + 2) * 4 + 3 = 23.
        float* block = hand_over(features);
        *out_layers = static_cast<int32_t>(features.size(0));
        *out_frames = static_cast<int32_t>(features.size(1));
        *out_dim = static_cast<int32_t>(features.size(2));
        return block;
    });
}

void wavlm_unload(WavLMContext* context) noexcept {
    timbre::api_call_void(timbre::Unit::wavlm, [&] {
        // Deleting NULL would do nothing anyway; the early return keeps the log from reporting an
        // unload that did not happen.
        if (context == nullptr) {
            return;
        }
        timbre::log_line(TIMBRE_LOG_INFO, "[wavlm] Unloaded");
        // Feature blocks handed out earlier are separate heap copies and stay valid after this.
        delete context;
    });
}

const char* wavlm_get_last_error(void) noexcept { return timbre::unit_error(timbre::Unit::wavlm); }

} // extern "C"
