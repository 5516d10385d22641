/*
 * Fills a module's parameters by walking the module, not the file: each parameter name is mapped
 * to a checkpoint key, looked up in the "model" dictionary and copied if the shapes agree. The
 * guarded entry point calls load, which opens the file and checks its structure, then
 * copy_state_dict, which does the copying. A wrong structure ends the load before any parameter is
 * touched, while a single unusable entry is only skipped.
 */
#include "wavlm/state_dict_loader.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <torch/torch.h>

#include "checkpoint/checkpoint_reader.h"
#include "base/error_text.h"
#include "wavlm/checkpoint_names.h"

namespace timbre::wavlm {
namespace {

using checkpoint::Checkpoint;
using checkpoint::Value;

std::string sizes_text(c10::IntArrayRef sizes) {
    std::ostringstream text;
    text << sizes;
    return text.str();
}

// Lists the top-level keys on one line; every key must be a string.
void log_keys(const Value& root) {
    std::string line = "[wavlm] Checkpoint keys: ";
    for (const auto& [key, value] : root.entries) {
        if (!key->is(Value::Kind::String)) {
            // Prints the keys gathered so far before throwing, so the log shows how far the
            // listing got.
            std::fprintf(stderr, "%s\n", line.c_str());
            throw std::runtime_error(std::string("Expected String but got ") + key->kind_name());
        }
        line += key->text + " ";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool copy_state_dict(torch::nn::Module& model, const Checkpoint& file, const Value& state) {
    torch::NoGradGuard no_grad;
    int loaded = 0;
    int skipped = 0;
    for (const auto& item : model.named_parameters(/*recurse=*/true)) {
        const std::string& name = item.key();
        const std::string key = wavlm_checkpoint_name(name);
        const Value* entry = state.find(key);
        if (entry == nullptr || !entry->is(Value::Kind::Tensor)) {
            std::fprintf(stderr, "[wavlm] SKIP: %s -> %s\n", name.c_str(), key.c_str());
            ++skipped;
            continue;
        }
        const c10::IntArrayRef ours = item.value().sizes();
        const c10::IntArrayRef theirs(entry->tensor.sizes);
        // Shapes must be equal, with no broadcasting or reshaping: [1, 1, 128] against [128] is
        // skipped although both hold 128 values.
        if (ours != theirs) {
            std::fprintf(stderr, "[wavlm] Shape mismatch: %s ours=%s ckpt=%s\n", name.c_str(), sizes_text(ours).c_str(),
                         sizes_text(theirs).c_str());
            ++skipped;
            continue;
        }
        // This handle shares the parameter's storage, so writing through it fills the registered
        // parameter itself.
        at::Tensor destination = item.value().data();
        file.copy_into(entry->tensor, destination);
        ++loaded;
    }
    std::fprintf(stderr, "[wavlm] Loaded %d params, skipped %d\n", loaded, skipped);
    // Skips do not affect the result, so after a partial fill the log is the only sign of what is
    // missing.
    return loaded >= 1;
}

bool load(torch::nn::Module& model, const std::string& path) {
    const auto size = static_cast<long>(std::filesystem::file_size(path));
    std::fprintf(stderr, "[wavlm] Read %ld bytes from %s\n", size, path.c_str());

    const Checkpoint file(path);
    const Value& root = file.root();
    if (!root.is(Value::Kind::Dict)) {
        std::fprintf(stderr, "[wavlm] Checkpoint is not a dict\n");
        return false;
    }
    log_keys(root);
    const Value* state = root.find("model");
    if (state == nullptr) {
        throw std::runtime_error("no entry \"model\" in " + path);
    }
    if (!state->is(Value::Kind::Dict)) {
        std::fprintf(stderr, "[wavlm] 'model' key is not a dict\n");
        return false;
    }
    return copy_state_dict(model, file, *state);
}

} // namespace

bool load_wavlm_checkpoint(torch::nn::Module& model, const std::string& path) noexcept {
    const auto report = [](const char* message) { std::fprintf(stderr, "[wavlm] Load failed: %s\n", message); };
    // An exception leaving a noexcept function would end the process, so load runs inside guarded,
    // with false as the result on failure.
    return guarded(false, report, [&] { return load(model, path); });
}

} // namespace timbre::wavlm
