// The voice converter's handle: the FreeVC network, its device and the WavLM
// extractor that supplies the content features.
#pragma once

#include <c10/core/Device.h>

#include "freevc/freevc_model.h"
#include "timbre.h"

struct FreeVCContext {
    // Takes ownership of `wavlm_context` (NULL for none).
    FreeVCContext(timbre::freevc::FreeVCModel network, c10::Device on_device, WavLMContext* wavlm_context = nullptr)
        : model(std::move(network)), device(on_device), wavlm(wavlm_context) {}
    ~FreeVCContext() { wavlm_unload(wavlm); }
    FreeVCContext(const FreeVCContext&) = delete;
    FreeVCContext& operator=(const FreeVCContext&) = delete;

    timbre::freevc::FreeVCModel model; // in evaluation mode, on `device`
    c10::Device device;
    WavLMContext* wavlm; // owned; NULL when the context cannot convert
};
