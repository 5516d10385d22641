/*
 * Turns either form of a loader's request into one plain record. The host's record is copied only
 * after all its checks pass, so a bad field throws before anything is returned; the flag form has
 * nothing to refuse. Neither looks for a device: cuda only records the request.
 */
#include "base/load_options.h"

#include "base/status.h"

namespace timbre {

LoadOptions checked_load_options(const TimbreLoadOptions* options) {
    LoadOptions checked;
    if (options == nullptr) {
        return checked;
    }
    // Checked before any other field: a different size means the host's record may be laid out
    // differently, so later fields could be read from wrong offsets or past its end.
    if (options->struct_size != static_cast<int32_t>(sizeof(TimbreLoadOptions))) {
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
    if (options->strict != 0 && options->strict != 1) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: strict is %d, expected 0 or 1", static_cast<int>(options->strict));
    }
    // A host that sets one of these gets an error rather than having its value silently ignored.
    for (int32_t value : options->reserved) {
        if (value != 0) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Load options: reserved fields must be 0, found %d",
                 static_cast<int>(value));
        }
    }
    checked.cuda = options->device == TIMBRE_DEVICE_CUDA;
    checked.precision = options->precision;
    checked.strict = options->strict != 0;
    return checked;
}

LoadOptions load_options_from_flag(int cuda_flag) noexcept {
    LoadOptions options;
    options.cuda = cuda_flag != 0;
    // The member's default is true, so this must be set explicitly; a null record, by contrast,
    // stays strict.
    options.strict = false;
    return options;
}

} // namespace timbre
