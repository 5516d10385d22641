// The handle behind the opaque TorchModel pointer of the interface.
#pragma once

#include <string>

#include <c10/core/Device.h>
#include <torch/script.h>

// Created by torch_load_model, destroyed by torch_unload_model, never changed
// in between.
struct TorchModel {
    torch::jit::Module module; // in evaluation mode, on `device`
    c10::Device device;        // CPU or CUDA, index -1
    std::string path;          // as given to torch_load_model
};
