// Model folders with random weights written by the transformers library, and
// its hidden states for one signal (transformers_reference.py), for the
// tests that compare the encoder against it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "safetensors/safetensors_file.h"
#include "support/test_support.h"

namespace timbre::wavlm::test {

struct TransformersFolder {
    std::string folder;                // config.json + model.safetensors
    torch::Tensor samples;             // [N]
    std::vector<torch::Tensor> states; // state 0..L, each [T, E]
    std::string missing;               // why there is none, when empty folder
};

// Writes the folders of `kinds` under `dir` in one run of the reference
// script; each entry's `missing` says why there is none where the reference
// environment is not there.
inline std::vector<TransformersFolder> transformers_folders(const std::vector<std::string>& kinds,
                                                            const std::string& dir) {
    std::vector<TransformersFolder> made(kinds.size());
    const std::string python = TIMBRE_REFERENCE_PYTHON;
    std::string output;
    std::string missing;
    std::string names;
    for (const std::string& kind : kinds) {
        names += " " + kind;
    }
    const std::string script = std::string(TIMBRE_TESTS_DIR) + "/wavlm/transformers_reference.py";
    if (timbre::test::run_command("'" + python + "' -c 'import transformers, safetensors'", &output) != 0) {
        missing = python + " cannot import transformers (make's set-up installs it): " + output;
    } else if (timbre::test::run_command("'" + python + "' '" + script + "' '" + dir + "'" + names, &output) != 0) {
        ADD_FAILURE() << "the reference script failed: " << output;
        missing = "the reference script failed";
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (!missing.empty()) {
            made[k].missing = missing;
            continue;
        }
        const std::string out = dir + "/" + kinds[k];
        made[k].folder = out + "/model";
        const safetensors::File reference(out + "/reference.safetensors");
        made[k].samples = reference.load(*reference.find("samples"), torch::kFloat).clone();
        for (int index = 0;; ++index) {
            const safetensors::TensorEntry* entry = reference.find("state." + std::to_string(index));
            if (entry == nullptr) {
                break;
            }
            made[k].states.push_back(reference.load(*entry, torch::kFloat).clone());
        }
    }
    return made;
}

} // namespace timbre::wavlm::test
