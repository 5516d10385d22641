// The voice converter's handle: the FreeVC network, its device, the speaker
// encoder's mel filterbank and the WavLM extractor that supplies the content
// features.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <c10/core/Device.h>
#include <torch/types.h>

#include "freevc_network/freevc_model.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"

struct FreeVCContext {
    // Takes ownership of `wavlm_context` (NULL for none).
    FreeVCContext(timbre::freevc::FreeVCModel network, c10::Device on_device, torch::Tensor filterbank,
                  WavLMContext* wavlm_context = nullptr)
        : model(std::move(network)), device(on_device), speaker_filterbank(std::move(filterbank)),
          wavlm(wavlm_context) {}
    FreeVCContext(const FreeVCContext&) = delete;
    FreeVCContext& operator=(const FreeVCContext&) = delete;

    timbre::freevc::FreeVCModel model; // in evaluation mode, on `device`
    c10::Device device;
    torch::Tensor speaker_filterbank;    // [40, 201] mel_filterbank on `device`, built once
    std::unique_ptr<WavLMContext> wavlm; // NULL when the context cannot convert
    std::string wavlm_failure;           // why the WavLM companion asked for did not load
};
