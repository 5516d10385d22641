/*
 * Reads a checkpoint, finds the state dict under its "model" key and puts its tensors into the
 * network's parameters by name. fill_from_checkpoint turns exceptions into the project's errors
 * around fill, which checks the file's structure; copy_state_dict then supplies the lookup, and
 * fill_parameters does the work without knowing the format. Names and shapes are settled for the
 * whole network on the calling thread first, and the copies that passed run afterwards. The
 * checkpoint object must therefore outlive fill_parameters, since the copies still read from it.
 */
#include "speech_encoder/state_dict_loader.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "base/fill_report.h"
#include "base/item_threads.h"
#include "base/log.h"
#include "base/rethrow.h"
#include "base/sizes_text.h"
#include "base/status.h"
#include "checkpoint/checkpoint_reader.h"
#include "speech_encoder/checkpoint_names.h"

namespace timbre::wavlm {
namespace {

using checkpoint::Checkpoint;
using checkpoint::Value;

[[noreturn]] void refuse(TimbreStatus status, const std::filesystem::path& path, const std::string& reason) {
    fail(status, "%s: %s", path.c_str(), reason.c_str());
}

// Lists the top-level keys on one line; every key must be a string.
void log_keys(const Value& root, const std::filesystem::path& path) {
    std::string line = "[wavlm] Checkpoint keys: ";
    for (const auto& [key, value] : root.entries) {
        if (!key->is(Value::Kind::String)) {
            refuse(TIMBRE_ERROR_MODEL, path,
                   std::string("a top-level key is not a string (found: ") + key->kind_name() + ")");
        }
        line += key->text + " ";
    }
    log_line(TIMBRE_LOG_INFO, "%s", line.c_str());
}

FillReport copy_state_dict(torch::nn::Module& model, const Checkpoint& file, const Value& state,
                           const std::filesystem::path& path) {
    return fill_parameters(model, path, "in its \"model\" entry", [&](const std::string& name) -> StoredTensor {
        const std::string key = wavlm_checkpoint_name(name);
        const Value* entry = state.find(key);
        if (entry == nullptr || !entry->is(Value::Kind::Tensor)) {
            // An entry of another kind is given up like a missing one, through the empty function;
            // only the text that reaches the report differs.
            return {key, {}, {}, entry == nullptr ? "no entry " + key : "entry " + key + " is no tensor"};
        }
        // Holds `file` by reference and the entry by pointer: both belong to the checkpoint in
        // fill's frame, which is still there when fill_parameters runs the copies.
        return {key, entry->tensor.sizes, [&file, entry](torch::Tensor& parameter) {
                    // Shares the parameter's storage, so what is written to `destination` lands in
                    // the network itself.
                    at::Tensor destination = parameter.data();
                    file.copy_into(entry->tensor, destination);
                }, {}};
    });
}

FillReport fill(torch::nn::Module& model, const std::filesystem::path& path) {
    // The size serves the log line alone: an error here only drops that line, and the load goes on
    // to open the file.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error) {
        log_line(TIMBRE_LOG_INFO, "[wavlm] Read %llu bytes from %s", static_cast<unsigned long long>(size),
                 path.c_str());
    }
    const Checkpoint file(path.string());
    const Value& root = file.root();
    if (!root.is(Value::Kind::Dict)) {
        refuse(TIMBRE_ERROR_MODEL, path, std::string("the checkpoint is not a dict (found: ") + root.kind_name() + ")");
    }
    // Runs before "model" is looked up, so a dict with a key that is no string is refused even
    // when it has that entry.
    log_keys(root, path);
    const Value* state = root.find("model");
    if (state == nullptr) {
        refuse(TIMBRE_ERROR_MODEL, path, "no entry \"model\"");
    }
    if (!state->is(Value::Kind::Dict)) {
        refuse(TIMBRE_ERROR_MODEL, path,
               std::string("its \"model\" entry is not a dict (found: ") + state->kind_name() + ")");
    }
    return copy_state_dict(model, file, *state, path);
}

} // namespace

FillReport fill_parameters(torch::nn::Module& model, const std::filesystem::path& path, const std::string& where,
                           const std::function<StoredTensor(const std::string& name)>& lookup, int threads) {
    torch::NoGradGuard no_grad;
    FillReport report;
    std::vector<std::pair<torch::Tensor, std::function<void(torch::Tensor&)>>> fills;
    for (auto& item : model.named_parameters(/*recurse=*/true)) {
        const std::string& name = item.key();
        const StoredTensor stored = lookup(name);
        if (!stored.fill) {
            log_line(TIMBRE_LOG_WARNING, "[wavlm] SKIP: %s -> %s", name.c_str(), stored.key.c_str());
            report.add_unfilled(name, stored.absence);
            continue;
        }
        const c10::IntArrayRef ours = item.value().sizes();
        const c10::IntArrayRef theirs(stored.sizes);
        // Sizes must agree exactly, without broadcasting: a stored [1024] does not fill a [1,
        // 1024].
        if (ours != theirs) {
            log_line(TIMBRE_LOG_WARNING, "[wavlm] Shape mismatch: %s ours=%s ckpt=%s", name.c_str(),
                     sizes_text(ours).c_str(), sizes_text(theirs).c_str());
            report.add_unfilled(name, "shape " + sizes_text(theirs) + " in the checkpoint, " + sizes_text(ours) +
                                          " in the network");
            continue;
        }
        // The tensor is a handle to the network's own parameter, while the function is copied
        // because `stored` ends with this iteration.
        fills.emplace_back(item.value(), stored.fill);
        // Counted when queued, on the calling thread, so the copies below never touch the report.
        report.add_filled();
    }
    run_items_on_threads(static_cast<int64_t>(fills.size()), threads, [&](int64_t i) {
        auto& [parameter, fill] = fills[static_cast<size_t>(i)];
        fill(parameter);
    });
    log_line(TIMBRE_LOG_INFO, "[wavlm] Loaded %d params, skipped %d", report.filled, report.unfilled);
    // One filled parameter is enough to return normally; a caller that needs them all has to look
    // at the report's unfilled ones.
    if (report.filled == 0) {
        refuse(TIMBRE_ERROR_MODEL, path,
               "none of the network's " + std::to_string(report.unfilled) + " parameters is " + where);
    }
    return report;
}

FillReport fill_from_checkpoint(torch::nn::Module& model, const std::filesystem::path& path) {
    try {
        // The checkpoint reader's texts, like ours, begin with the file's path.
        return with_prefix("Failed to load state dict: ", [&] { return fill(model, path); });
    } catch (const Error&) {
        // Already has its status and text, so it must not reach a later handler that would wrap it
        // again.
        throw;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file; the last handler would otherwise turn
        // it into an IO error.
        throw;
    } catch (const c10::Error& e) {
        // c10::Error is a std::exception too, so this handler must stand before the last one or
        // the failure would be reported as IO instead of FORMAT.
        fail(TIMBRE_ERROR_FORMAT, "Failed to load state dict: %s: %s", path.c_str(), e.what_without_backtrace());
    } catch (const std::logic_error& e) { // a read past a record's end
        fail(TIMBRE_ERROR_FORMAT, "Failed to load state dict: %s: %s", path.c_str(), e.what());
    } catch (const std::exception& e) {
        fail(TIMBRE_ERROR_IO, "Failed to load state dict: %s: %s", path.c_str(), e.what());
    }
}

} // namespace timbre::wavlm
