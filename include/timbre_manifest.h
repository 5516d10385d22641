// C++ part of the weights manifest interface: the functions whose signatures
// carry framework types. Exported under their C++ (mangled) names.
#ifndef TIMBRE_MANIFEST_H
#define TIMBRE_MANIFEST_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>

#include "timbre.h"

namespace torch::nn {
class Module;
}

// Index of one weights manifest archive. Never changed after manifest_load.
struct ManifestData {
    struct TensorMeta {
        std::string storage_key;     // the record is "data/" + storage_key
        int32_t offset = 0;          // first element, in 4-byte floats
        std::vector<int64_t> shape;  // outermost first; empty = scalar
        std::vector<int64_t> stride; // kept, unused: tensors are built contiguous
        int64_t numel = 0;
    };
    std::string path; // every read reopens this archive
    std::unordered_map<std::string, TensorMeta> entries;
};

// Maps a module parameter name to the manifest tensor name; empty = identity.
using ManifestKeyMapper = std::function<std::string(const std::string&)>;

// Indexes the archive at `path`. NULL on failure (timbre_last_status and
// timbre_last_error say why). Entries that cannot describe a tensor are left
// out with a warning line. The caller releases the handle with manifest_free
// exactly once.
TIMBRE_API ManifestData* manifest_load(const std::string& path) noexcept;

// Reads one tensor (float32, CPU, contiguous, owning its memory). An undefined
// tensor when the name is absent (a success) or the read fails.
TIMBRE_API at::Tensor manifest_get_tensor(ManifestData* manifest, const std::string& name) noexcept;

// Releases the index. NULL is a no-op.
TIMBRE_API void manifest_free(ManifestData* manifest) noexcept;

// Fills the module's float32 CPU parameters by name. A parameter without an
// entry, or whose entry does not fit it, is skipped with a warning line.
// Returns the number filled, or -1 when the fill failed part-way (a
// parameter that is not float32, contiguous host memory: TIMBRE_ERROR_MODEL).
TIMBRE_API int manifest_load_into_module(ManifestData* manifest, torch::nn::Module& module,
                                         ManifestKeyMapper key_mapper) noexcept;

#endif // TIMBRE_MANIFEST_H
