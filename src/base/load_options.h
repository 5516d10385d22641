// A loader's options, checked once at the boundary.
#pragma once

#include <c10/core/Device.h>

#include "timbre.h"

namespace timbre {

struct LoadOptions {
    bool cuda = false; // CUDA when a usable device is present
    int32_t precision = TIMBRE_PRECISION_FLOAT32;
    bool strict = true; // refuse a model that does not fill every parameter of its network
    bool htk_speaker_mel = false; // the speaker encoder's filterbank of earlier releases

    bool bfloat16() const { return precision == TIMBRE_PRECISION_BFLOAT16; }
};

// The options of a host's record (NULL = the defaults); throws
// TIMBRE_ERROR_INVALID_ARGUMENT for an unknown struct_size or a field out of
// range, naming the field. A record of the earlier size (before
// htk_speaker_mel) is read up to its end only.
LoadOptions checked_load_options(const TimbreLoadOptions* options);

// The options of the older loaders' CUDA flag: not strict.
LoadOptions load_options_from_flag(int cuda_flag) noexcept;

} // namespace timbre
