// The exported voice-conversion functions, each a guard around the unit's
// internal call. Every argument is checked before anything is read.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "base/boundary.h"
#include "base/load_options.h"
#include "base/log.h"
#include "freevc/freevc.h"
#include "freevc_network/dimensions.h"
#include "timbre.h"

// The interface's figure is the network's.
static_assert(TIMBRE_FREEVC_OUTPUT_RATE == timbre::freevc::kOutputRate);

namespace {

[[noreturn]] void fail_null(const char* what) { timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", what); }

// Throws through fail_null, so code after a call to it may dereference the pointer. The name given
// becomes the start of the message, as in "source is NULL".
void require(const void* pointer, const char* what) {
    if (pointer == nullptr) {
        fail_null(what);
    }
}

// Zero is refused along with negative counts, so the tensors built from these counts are not
// empty.
void require_count(int32_t count, const char* what) {
    if (count <= 0) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is %d (must be positive)", what, static_cast<int>(count));
    }
}

// The caller's floats as a tensor, only read: the unit copies before use.
torch::Tensor borrowed(const float* values, int32_t count) {
    // The const_cast is there only because from_blob takes a mutable pointer. The tensor neither
    // owns nor copies the floats, so the caller's array must stay alive and unchanged until the
    // call that uses it returns.
    return torch::from_blob(const_cast<float*>(values), {count}, torch::kFloat);
}

// Shared by both load functions, which differ only in where the options come from. A null
// model_path is an error, while a null wavlm_path is passed on as an empty optional. The release
// gives the context to the caller, who ends it with freevc_unload.
FreeVCContext* load_checked(const char* model_path, const char* wavlm_path, const timbre::LoadOptions& options) {
    if (model_path == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "NULL path");
    }
    std::optional<std::filesystem::path> wavlm;
    if (wavlm_path != nullptr) {
        wavlm = wavlm_path;
    }
    return timbre::freevc::load(model_path, wavlm, options).release();
}

// Takes the waveform by value and releases the samples last; from then on the buffer belongs to
// the caller of the exported function.
float* hand_over(timbre::freevc::Waveform waveform, int32_t* out_count) {
    *out_count = waveform.count;
    return waveform.samples.release();
}

} // namespace

extern "C" {

FreeVCContext* freevc_load(const char* model_path, const char* wavlm_path, int cuda_flag) noexcept {
    // The flag is converted inside the lambda so that an error there also stays within the guard.
    // These functions are noexcept, and an exception leaving one would end the process.
    return timbre::api_call<FreeVCContext*>(timbre::Unit::freevc, nullptr, [&] {
        return load_checked(model_path, wavlm_path, timbre::load_options_from_flag(cuda_flag));
    });
}

FreeVCContext* freevc_load_with_options(const char* model_path, const char* wavlm_path,
                                        const TimbreLoadOptions* options) noexcept {
    return timbre::api_call<FreeVCContext*>(timbre::Unit::freevc, nullptr, [&] {
        // The options are checked before the paths, so when both are wrong the options are what
        // gets reported.
        const timbre::LoadOptions checked = timbre::checked_load_options(options);
        return load_checked(model_path, wavlm_path, checked);
    });
}

void freevc_unload(FreeVCContext* context) noexcept {
    timbre::api_call_void(timbre::Unit::freevc, [&] {
        // Unloading null does nothing and logs nothing.
        if (context == nullptr) {
            return;
        }
        timbre::log_line(TIMBRE_LOG_INFO, "[freevc] Unloaded");
        delete context; // with its WavLM companion
    });
}

// Arguments are checked in declaration order, so the first bad one is named. out_count is set to 0
// only once all of them have passed: a failed conversion leaves 0 there, while a rejected argument
// leaves the caller's value untouched.
float* freevc_convert_audio(FreeVCContext* context, const float* source, int32_t source_count, const float* target,
                            int32_t target_count, int32_t* out_count) noexcept {
    return timbre::api_call<float*>(timbre::Unit::freevc, nullptr, [&] {
        require(context, "context");
        require(source, "source");
        require_count(source_count, "source_count");
        require(target, "target");
        require_count(target_count, "target_count");
        require(out_count, "out_count");
        *out_count = 0;
        return hand_over(
            timbre::freevc::convert(*context, borrowed(source, source_count), borrowed(target, target_count)),
            out_count);
    });
}

int freevc_speaker_embedding(FreeVCContext* context, const float* target, int32_t count, float out[256]) noexcept {
    return timbre::api_call(timbre::Unit::freevc, -1, [&] {
        require(context, "context");
        require(target, "target");
        require_count(count, "count");
        require(out, "out");
        const torch::Tensor embedding = timbre::freevc::speaker_embedding(*context, borrowed(target, count));
        // The array size in the signature is not enforced by the language: out must really have
        // room for kSpeakerChannels floats. It is written only after the embedding has been
        // computed, so a failure before that leaves it as it was.
        std::memcpy(out, embedding.data_ptr<float>(), sizeof(float) * timbre::freevc::kSpeakerChannels);
        return 0;
    });
}

int32_t freevc_voice_embedding(FreeVCContext* context, const float* const* targets, const int32_t* counts,
                               int32_t recordings, float out[256]) noexcept {
    return timbre::api_call(timbre::Unit::freevc, -1, [&] {
        require(context, "context");
        require(targets, "targets");
        require(counts, "counts");
        require_count(recordings, "recordings");
        require(out, "out");
        std::vector<torch::Tensor> samples;
        // The whole list is checked before any embedding work starts. The index goes into the
        // name, so with three recordings and a null second one the message reads "targets[1] is
        // NULL". The vector holds views of the caller's arrays, not copies.
        for (int32_t i = 0; i < recordings; ++i) {
            const std::string index = "[" + std::to_string(i) + "]";
            require(targets[i], ("targets" + index).c_str());
            require_count(counts[i], ("counts" + index).c_str());
            samples.push_back(borrowed(targets[i], counts[i]));
        }
        const torch::Tensor embedding = timbre::freevc::voice_embedding(*context, samples);
        std::memcpy(out, embedding.data_ptr<float>(), sizeof(float) * timbre::freevc::kSpeakerChannels);
        return 0;
    });
}

float* freevc_convert_with_embedding(FreeVCContext* context, const float* source, int32_t count,
                                     const float embedding[256], int32_t* out_count) noexcept {
    return timbre::api_call<float*>(timbre::Unit::freevc, nullptr, [&] {
        require(context, "context");
        require(source, "source");
        require_count(count, "count");
        require(embedding, "embedding");
        require(out_count, "out_count");
        *out_count = 0;
        // Reads kSpeakerChannels floats from the caller's array whatever its real length, which
        // cannot be checked here. The layout is the one the two embedding functions write, so
        // their output can be passed straight in.
        const torch::Tensor speaker = borrowed(embedding, static_cast<int32_t>(timbre::freevc::kSpeakerChannels));
        return hand_over(timbre::freevc::convert_with_embedding(*context, borrowed(source, count), speaker), out_count);
    });
}

int freevc_convert(FreeVCContext* context, const char* source_path, const char* target_path,
                   const char* output_path) noexcept {
    return timbre::api_call(timbre::Unit::freevc, -1, [&] {
        require(context, "context");
        require(source_path, "source_path");
        require(target_path, "target_path");
        require(output_path, "output_path");
        // Always resamples linearly; freevc_convert_files makes the same call but lets the caller
        // choose.
        timbre::freevc::convert_files(*context, source_path, target_path, output_path,
                                      timbre::audio_io::Resampling::linear);
        return 0;
    });
}

int32_t freevc_convert_files(FreeVCContext* context, const char* source_path, const char* target_path,
                             const char* output_path, int32_t flags) noexcept {
    return timbre::api_call(timbre::Unit::freevc, -1, [&] {
        require(context, "context");
        require(source_path, "source_path");
        require(target_path, "target_path");
        require(output_path, "output_path");
        // Unknown bits are refused rather than ignored, so a caller asking for something this
        // library does not know gets an error instead of a plain conversion. With flags 0 the
        // result is the same as from freevc_convert.
        if ((flags & ~TIMBRE_CONVERT_BAND_LIMITED) != 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "flags 0x%x has bits of no meaning (known: 0x%x)",
                         static_cast<unsigned>(flags), static_cast<unsigned>(TIMBRE_CONVERT_BAND_LIMITED));
        }
        timbre::freevc::convert_files(*context, source_path, target_path, output_path,
                                      (flags & TIMBRE_CONVERT_BAND_LIMITED) != 0
                                          ? timbre::audio_io::Resampling::band_limited
                                          : timbre::audio_io::Resampling::linear);
        return 0;
    });
}

// Goes to unit_error directly, without the api_call guard around the other exported functions.
const char* freevc_get_last_error(void) noexcept { return timbre::unit_error(timbre::Unit::freevc); }

} // extern "C"
