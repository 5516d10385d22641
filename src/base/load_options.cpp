/*
 * Turns the C record a host passes into a LoadOptions value, or throws at the first field that
 * does not hold. The size is checked before the other fields, since it tells how much of the
 * record exists, and nothing is copied until the shared fields have passed. The older flag takes a
 * separate path with no checks.
 */
#include "base/load_options.h"

#include <cstddef>

#include "base/status.h"

namespace timbre {
namespace {

// Hosts built against the header before htk_speaker_mel pass this size.
constexpr int32_t kRecordBeforeSpeakerMel = static_cast<int32_t>(offsetof(TimbreLoadOptions, htk_speaker_mel));

void require_flag(int32_t value, const char* field) {
    // Only 0 and 1 pass, so a stray value in a flag is reported and not taken as true.
    if (value != 0 && value != 1) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: %s is %d, expected 0 or 1", field, static_cast<int>(value));
    }
}

} // namespace

LoadOptions checked_load_options(const TimbreLoadOptions* options) {
    LoadOptions checked;
    // No record means the defaults of LoadOptions, which are strict, unlike those of the older
    // flag.
    if (options == nullptr) {
        return checked;
    }
    const bool whole_record = options->struct_size == static_cast<int32_t>(sizeof(TimbreLoadOptions));
    if (!whole_record && options->struct_size != kRecordBeforeSpeakerMel) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT,
             "Load options: struct_size is %d, expected %d (fill the record with timbre_load_options_init)",
             static_cast<int>(options->struct_size), static_cast<int>(sizeof(TimbreLoadOptions)));
    }
    if (options->device != TIMBRE_DEVICE_CPU && options->device != TIMBRE_DEVICE_CUDA) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: device is %d, expected %d (CPU) or %d (CUDA)",
             static_cast<int>(options->device), TIMBRE_DEVICE_CPU, TIMBRE_DEVICE_CUDA);
    }
    if (options->precision != TIMBRE_PRECISION_FLOAT32 && options->precision != TIMBRE_PRECISION_BFLOAT16) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: precision is %d, expected %d (float32) or %d (bfloat16)",
             static_cast<int>(options->precision), TIMBRE_PRECISION_FLOAT32, TIMBRE_PRECISION_BFLOAT16);
    }
    require_flag(options->strict, "strict");
    for (int32_t value : options->reserved) {
        // A nonzero value is refused and not ignored, so a host learns that what it set there has
        // no effect.
        if (value != 0) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: reserved fields must be 0, found %d",
                 static_cast<int>(value));
        }
    }
    checked.cuda = options->device == TIMBRE_DEVICE_CUDA;
    checked.precision = options->precision;
    checked.strict = options->strict != 0;
    // A record of the earlier size ends where this field begins, so reading it would run past the
    // host's memory; the default, false, stays.
    if (whole_record) {
        require_flag(options->htk_speaker_mel, "htk_speaker_mel");
        checked.htk_speaker_mel = options->htk_speaker_mel != 0;
    }
    return checked;
}

LoadOptions load_options_from_flag(int cuda_flag) noexcept {
    LoadOptions options;
    // Any nonzero flag counts as CUDA here, and precision keeps its float32 default.
    options.cuda = cuda_flag != 0;
    options.strict = false;
    return options;
}

} // namespace timbre
