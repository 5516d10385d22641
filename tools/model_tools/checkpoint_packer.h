// Packs the published FreeVC training checkpoints (the generator and the
// pretrained speaker encoder) into one weights manifest holding exactly the
// tensors the voice-conversion network reads, under its manifest names.
#pragma once

#include <string>
#include <vector>

namespace timbre::model_tools {

struct ShapeMismatch {
    std::string name;     // manifest name
    std::string expected; // the network's sizes, e.g. "[192, 1024, 1]"
    std::string found;    // the checkpoint's sizes
};

struct PackReport {
    int expected = 0;                      // tensors the network needs
    int from_generator = 0;                // kept, by source file
    int from_speaker_encoder = 0;
    std::vector<std::string> kept;         // manifest names, in the network's order
    std::vector<std::string> dropped;      // checkpoint names not needed (or duplicates)
    std::vector<std::string> missing;      // needed, supplied by neither file
    std::vector<ShapeMismatch> mismatched; // supplied with other sizes; not written
    bool written = false;                  // the manifest file was written

    bool complete() const { return missing.empty() && mismatched.empty(); }
};

// Reads both checkpoint files (torch.save zip or legacy format) and writes the
// manifest at `output_path` when every needed tensor was found with the right
// shape, or regardless when `write_incomplete` is set (only matching tensors
// are written then). Generator: a dict whose "model" entry is the state dict,
// or a bare state dict. Speaker encoder: a state dict, bare or under
// "model_state" or "model". Throws std::runtime_error (naming the file) when a
// file cannot be read or holds no state dict, or the manifest cannot be written.
PackReport pack_freevc_checkpoints(const std::string& generator_path, const std::string& speaker_encoder_path,
                                   const std::string& output_path, bool write_incomplete = false);

// The manifest name a checkpoint entry is stored under: the weight-norm
// parametrisation of newer releases ("X.parametrizations.P.original0" and
// "original1") becomes "X.P_g" and "X.P_v"; other names are unchanged.
std::string weight_norm_storage_name(const std::string& checkpoint_name);

} // namespace timbre::model_tools
