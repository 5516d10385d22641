/*
 * Packs a generator checkpoint and a speaker-encoder checkpoint into one weights manifest. The
 * network itself is built to learn which tensor names and sizes are needed; each file's entries
 * are then renamed to those names and kept, dropped or noted as mismatched. Writing waits until
 * both files have been taken, because only then is it known whether the set is complete. The
 * report gathered on the way tells the caller what became of the tensors and whether a manifest
 * was written.
 */
#include "model_tools/checkpoint_packer.h"

#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <torch/torch.h>

#include "base/sizes_text.h"
#include "checkpoint/checkpoint_reader.h"
#include "freevc_network/freevc_key_map.h"
#include "freevc_network/freevc_model.h"
#include "manifest/manifest_writer.h"

namespace timbre::model_tools {
namespace {

using checkpoint::Checkpoint;
using checkpoint::Value;

// Divides the names between the two files: those under this prefix are the speaker encoder's to
// supply, the rest the generator's.
const char kSpeakerEncoderPrefix[] = "enc_spk_ex.";

// Manifest name -> sizes of every tensor the network reads, in its order.
struct ExpectedTensors {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<int64_t>> sizes;
};

// Asks a freshly built network rather than a fixed list, so the expected set follows the network's
// definition. Only parameters are listed, not buffers.
ExpectedTensors expected_tensors() {
    ExpectedTensors expected;
    freevc::FreeVCModelImpl network;
    for (const auto& parameter : network.named_parameters(/*recurse=*/true)) {
        std::string name = freevc::freevc_key_map(parameter.key());
        // The name is copied here before the next line moves it away; swapping the two would store
        // an empty key.
        expected.sizes.emplace(name, parameter.value().sizes().vec());
        expected.order.push_back(std::move(name));
    }
    return expected;
}

// An empty dict is refused, so a checkpoint with nothing in it is not mistaken for a state dict.
bool is_state_dict(const Value& value) {
    if (!value.is(Value::Kind::Dict) || value.entries.empty()) {
        return false;
    }
    for (const auto& [key, entry] : value.entries) {
        if (!key->is(Value::Kind::String) || !entry->is(Value::Kind::Tensor)) {
            return false;
        }
    }
    return true;
}

// The state dict of a checkpoint: the first of `entry_names` whose entry is a
// dict, else the root itself when it is a dict of tensors.
const Value& find_state_dict(const Checkpoint& file, const std::vector<std::string>& entry_names,
                             const std::string& role) {
    const Value& root = file.root();
    if (!root.is(Value::Kind::Dict)) {
        throw std::runtime_error(role + " " + file.path() + ": expected a dict, found a " + root.kind_name());
    }
    // A named entry only has to be a dict; take later drops what is not a tensor in it. The root
    // is held to the stricter test, since it may be a dict of other things. The reference returned
    // points into `file`, which must outlive it.
    for (const auto& entry_name : entry_names) {
        const Value* entry = root.find(entry_name);
        if (entry != nullptr && entry->is(Value::Kind::Dict)) {
            return *entry;
        }
    }
    if (is_state_dict(root)) {
        return root;
    }
    std::string wanted;
    for (const auto& entry_name : entry_names) {
        wanted += (wanted.empty() ? "'" : " or '") + entry_name + "'";
    }
    throw std::runtime_error(role + " " + file.path() + ": no state dict (neither a " + wanted +
                             " entry nor a dict of tensors)");
}

// The speaker encoder's own names, lstm.* and linear.*, under the network's
// module name; anything else it saved (the similarity scale) is not needed.
std::string speaker_encoder_name(const std::string& name) {
    // rfind with position 0 matches only at the start: "linear.weight" becomes
    // "enc_spk_ex.linear.weight". The empty result for other names makes take drop them.
    if (name.rfind("lstm.", 0) == 0 || name.rfind("linear.", 0) == 0) {
        return kSpeakerEncoderPrefix + name;
    }
    return "";
}

// Collects tensors from one file at a time through take, then sorts them out in finish, which is
// to be called once, last.
class Packer {
public:
    Packer(const std::string& output_path, bool write_incomplete)
        : output_path_(output_path), write_incomplete_(write_incomplete), expected_(expected_tensors()) {
        report_.expected = static_cast<int>(expected_.order.size());
    }

    // `rename` gives the manifest name for a checkpoint name; `owns` says
    // whether a manifest name is this file's to supply.
    template <typename Rename, typename Owns>
    void take(const Checkpoint& file, const Value& state_dict, Rename rename, Owns owns, int& kept_count) {
        for (const auto& [key, entry] : state_dict.entries) {
            const std::string checkpoint_name = key->is(Value::Kind::String) ? key->text : "";
            if (checkpoint_name.empty() || !entry->is(Value::Kind::Tensor)) {
                report_.dropped.push_back(checkpoint_name.empty() ? std::string("(non-string key)") : checkpoint_name);
                continue;
            }
            // The file's own renaming comes first, then the weight-norm spelling, so both
            // parametrization styles arrive at one manifest name.
            const std::string name = weight_norm_storage_name(rename(checkpoint_name));
            auto wanted = expected_.sizes.find(name);
            // The first entry for a name wins, even if its shape was wrong: a later one is
            // dropped, not used as a replacement. A tensor the other file should supply is dropped
            // too, so a speaker encoder saved inside the generator checkpoint does not take the
            // place of the separate one.
            if (name.empty() || wanted == expected_.sizes.end() || !owns(name) || tensors_.count(name) != 0 ||
                mismatched_.count(name) != 0) {
                report_.dropped.push_back(checkpoint_name);
                continue;
            }
            const std::vector<int64_t>& found = entry->tensor.sizes;
            // Sizes are compared before load_float is called, so a tensor of the wrong shape is
            // not loaded.
            if (found != wanted->second) {
                mismatched_.emplace(name, ShapeMismatch{name, sizes_text(wanted->second), sizes_text(found)});
                continue;
            }
            tensors_.emplace(name, file.load_float(entry->tensor));
            ++kept_count;
        }
    }

    // Goes through the names in the network's order, whatever order the files had, and puts each
    // in exactly one of kept, mismatched or missing.
    PackReport finish() {
        std::vector<manifest::NamedTensor> written;
        for (const auto& name : expected_.order) {
            auto tensor = tensors_.find(name);
            auto mismatch = mismatched_.find(name);
            if (tensor != tensors_.end()) {
                report_.kept.push_back(name);
                written.emplace_back(name, tensor->second);
            } else if (mismatch != mismatched_.end()) {
                report_.mismatched.push_back(mismatch->second);
            } else {
                report_.missing.push_back(name);
            }
        }
        // An empty manifest is not written even when incomplete ones are allowed.
        if (!written.empty() && (report_.complete() || write_incomplete_)) {
            manifest::write_manifest(output_path_, written);
            report_.written = true;
        }
        // Moves the report out, which is why the packer is finished after this.
        return std::move(report_);
    }

    // Gives access to the per-file counters, which take increases through a reference.
    PackReport& report() { return report_; }

private:
    std::string output_path_;
    bool write_incomplete_;
    ExpectedTensors expected_;
    PackReport report_;
    std::unordered_map<std::string, at::Tensor> tensors_;
    std::unordered_map<std::string, ShapeMismatch> mismatched_;
};

// Puts the role in front of the error, so the user can tell which of the two files failed to open.
std::unique_ptr<Checkpoint> open_checkpoint(const std::string& path, const std::string& role) {
    try {
        return std::make_unique<Checkpoint>(path);
    } catch (const std::exception& error) {
        throw std::runtime_error(role + ": " + error.what());
    }
}

bool is_speaker_encoder_name(const std::string& name) { return name.rfind(kSpeakerEncoderPrefix, 0) == 0; }

} // namespace

std::string weight_norm_storage_name(const std::string& checkpoint_name) {
    static const std::string marker = ".parametrizations.";
    // Takes the last marker in the name. For "enc.conv.parametrizations.weight.original0", `at` is
    // 8 and the rest is "weight.original0", which gives "enc.conv.weight_g"; original1 gives
    // "enc.conv.weight_v". A name that does not fit this form, the empty one included, comes back
    // unchanged.
    const size_t at = checkpoint_name.rfind(marker);
    if (at == std::string::npos) {
        return checkpoint_name;
    }
    const std::string rest = checkpoint_name.substr(at + marker.size()); // "P.original0"
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) {
        return checkpoint_name;
    }
    const std::string role = rest.substr(dot + 1);
    const char* suffix = role == "original0" ? "_g" : role == "original1" ? "_v" : nullptr;
    if (suffix == nullptr) {
        return checkpoint_name;
    }
    return checkpoint_name.substr(0, at) + "." + rest.substr(0, dot) + suffix;
}

PackReport pack_freevc_checkpoints(const std::string& generator_path, const std::string& speaker_encoder_path,
                                   const std::string& output_path, bool write_incomplete) {
    Packer packer(output_path, write_incomplete);

    // Held until the end of the function, as generator_state refers to data inside it.
    const auto generator = open_checkpoint(generator_path, "generator");
    const Value& generator_state = find_state_dict(*generator, {"model"}, "generator");
    packer.take(
        *generator, generator_state, [](const std::string& name) { return name; },
        [](const std::string& name) { return !is_speaker_encoder_name(name); }, packer.report().from_generator);

    const auto speaker_encoder = open_checkpoint(speaker_encoder_path, "speaker encoder");
    const Value& speaker_state = find_state_dict(*speaker_encoder, {"model_state", "model"}, "speaker encoder");
    // speaker_encoder_name yields only prefixed names or "", so this file cannot supply a
    // generator tensor.
    packer.take(*speaker_encoder, speaker_state, speaker_encoder_name, is_speaker_encoder_name,
                packer.report().from_speaker_encoder);

    return packer.finish();
}

} // namespace timbre::model_tools
