// The handle behind the public WavLMContext: a filled network on its device.
#pragma once

#include <string>

#include <c10/core/Device.h>

#include "timbre.h"
#include "speech_encoder/wavlm_model.h"

struct WavLMContext {
    timbre::wavlm::WavLMModel model{nullptr}; // evaluation mode, on `device`
    c10::Device device{c10::DeviceType::CPU, -1};
    std::string path; // the checkpoint it was filled from
};
