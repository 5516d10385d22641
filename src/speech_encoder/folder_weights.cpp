/*
 * Fills a model's parameters from the weights file of a model folder. The folder is searched for a
 * safetensors file and then for a PyTorch state dict, and the extension of the one found picks the
 * reader. Both readers give fill_parameters a lookup that turns a parameter name into candidate
 * keys and returns the first stored tensor with its shape and a function that fills the parameter.
 * The opened file is a local of the reader, so it stays open until all fills are done.
 */
#include "speech_encoder/folder_weights.h"

#include <system_error>

#include <torch/torch.h>

#include "base/log.h"
#include "base/rethrow.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "checkpoint/checkpoint_reader.h"
#include "safetensors/safetensors_file.h"
#include "speech_encoder/state_dict_loader.h"
#include "speech_encoder/transformers_names.h"

namespace timbre::wavlm {
namespace {

// The error code keeps a path that cannot be examined from throwing; it counts as absent.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// A parameter on its own storage takes the mapped tensor itself; one that is
// a view of a shared storage (the fused q, k and v) takes a copy, converted
// by the copy when that storage is bfloat16 (the file's float32 numbers read
// in place, as the conversion after a float load would read them).
void put(torch::Tensor& parameter, const safetensors::File& file, const safetensors::TensorEntry& entry) {
    // The parameter must cover its storage from first byte to last. The offset alone would not
    // tell, because a view at the start of a shared storage also has offset 0; the byte counts
    // then differ.
    const bool alone = parameter.storage_offset() == 0 && parameter.is_contiguous() &&
                       parameter.storage().nbytes() == parameter.nbytes();
    const torch::Tensor loaded = file.load(entry, alone ? parameter.scalar_type() : torch::kFloat);
    if (alone && loaded.scalar_type() == parameter.scalar_type() && loaded.is_contiguous()) {
        // Replaces the parameter's tensor without copying numbers. A shared storage must not take
        // this path, since the parameter would be cut loose from the tensor it is a view of.
        parameter.set_data(loaded);
    } else {
        parameter.copy_(loaded);
    }
}

FillReport fill_from_safetensors(torch::nn::Module& model, const std::filesystem::path& path,
                                 const std::string& model_type) {
    const safetensors::File file(path.string());
    const auto lookup = [&](const std::string& name) -> StoredTensor {
        const std::vector<std::string> keys = transformers_names(name, model_type);
        // Candidates are tried in order and the first one present wins. If none is, the error
        // names the first candidate.
        for (const std::string& key : keys) {
            if (const safetensors::TensorEntry* entry = file.find(key)) {
                // The entry pointer is captured by value because it is a local of this loop, while
                // the file is captured by reference and outlives the fill.
                return {
                    key, entry->shape, [&file, entry](torch::Tensor& parameter) { put(parameter, file, *entry); }, {}};
            }
        }
        return {keys.front(), {}, {}, "no entry " + keys.front()};
    };
    // Each fill maps in, copies or converts one tensor: on the library's threads.
    return fill_parameters(model, path, "in it", lookup, thread_count_in_force());
}

FillReport fill_from_state_dict(torch::nn::Module& model, const std::filesystem::path& path,
                                const std::string& model_type) {
    const checkpoint::Checkpoint file(path.string());
    const checkpoint::Value& root = file.root();
    if (!root.is(checkpoint::Value::Kind::Dict)) {
        fail(TIMBRE_ERROR_MODEL, "%s: the checkpoint is not a dict (found: %s)", path.c_str(), root.kind_name());
    }
    return fill_parameters(model, path, "in it", [&](const std::string& name) -> StoredTensor {
        const std::vector<std::string> keys = transformers_names(name, model_type);
        for (const std::string& key : keys) {
            const checkpoint::Value* entry = root.find(key);
            // An entry under the right key that is not a tensor is passed over like a missing one,
            // and the next candidate is tried.
            if (entry != nullptr && entry->is(checkpoint::Value::Kind::Tensor)) {
                return {key,
                        entry->tensor.sizes,
                        [&file, entry](torch::Tensor& parameter) {
                            // Shares the parameter's memory, so the copy lands in the model and
                            // the parameter keeps its own storage.
                            at::Tensor destination = parameter.data();
                            file.copy_into(entry->tensor, destination);
                        },
                        {}};
            }
        }
        return {keys.front(), {}, {}, "no entry " + keys.front()};
    });
}

} // namespace

std::filesystem::path folder_weights_file(const std::filesystem::path& folder) {
    // The order is the preference: a folder with both files is loaded from model.safetensors.
    for (const char* name : {"model.safetensors", "pytorch_model.bin"}) {
        if (is_file(folder / name)) {
            return folder / name;
        }
    }
    fail(TIMBRE_ERROR_IO, "%s: holds neither model.safetensors nor pytorch_model.bin", folder.c_str());
}

FillReport fill_from_folder(torch::nn::Module& model, const std::filesystem::path& folder,
                            const std::string& model_type) {
    // Found outside the prefixed block, so a folder without weights is reported with its own
    // message alone.
    const std::filesystem::path path = folder_weights_file(folder);
    return with_prefix("Failed to load state dict: ", [&] {
        // Copying in place into a parameter that requires gradients throws while autograd is
        // recording, so recording is off for the whole fill.
        torch::NoGradGuard no_grad;
        return path.extension() == ".safetensors" ? fill_from_safetensors(model, path, model_type)
                                                  : fill_from_state_dict(model, path, model_type);
    });
}

} // namespace timbre::wavlm
