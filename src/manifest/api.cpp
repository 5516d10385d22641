// The manifest unit's exported functions, C and C++: each checks its
// arguments and runs one internal call inside the boundary guard.
#include <torch/nn/module.h>

#include "base/boundary.h"
#include "manifest/manifest_reader.h"
#include "manifest/module_loader.h"
#include "timbre.h"
#include "timbre_manifest.h"

namespace {

using timbre::Unit;

// Must be called inside the guarded lambda: the exported functions are noexcept, so an exception
// raised outside it would end the process.
const ManifestData& required(const ManifestData* manifest) {
    if (manifest == nullptr) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "manifest is NULL");
    }
    return *manifest;
}

} // namespace

// release() hands ownership to the caller, who gives the manifest back through manifest_free or
// manifest_close.
ManifestData* manifest_load(const std::string& path) noexcept {
    return timbre::api_call<ManifestData*>(Unit::manifest, nullptr,
                                           [&] { return timbre::manifest::load_manifest(path).release(); });
}

// An undefined tensor also results when the manifest has no entry of that name, so it does not by
// itself tell a failure. The archive is opened again on each read and must still be at its path.
at::Tensor manifest_get_tensor(ManifestData* manifest, const std::string& name) noexcept {
    return timbre::api_call(Unit::manifest, at::Tensor(),
                            [&] { return timbre::manifest::read_tensor(required(manifest), name); });
}

// A null manifest is accepted here, since deleting a null pointer does nothing.
void manifest_free(ManifestData* manifest) noexcept {
    timbre::api_call_void(Unit::manifest, [&] { delete manifest; });
}

int manifest_load_into_module(ManifestData* manifest, torch::nn::Module& module,
                              ManifestKeyMapper key_mapper) noexcept {
    return timbre::api_call(Unit::manifest, -1,
                            [&] { return timbre::manifest::fill_module(required(manifest), module, key_mapper).filled; });
}

extern "C" {

ManifestData* manifest_open(const char* path) noexcept {
    return timbre::api_call<ManifestData*>(Unit::manifest, nullptr, [&] {
        // Tested before load_manifest() is called, because building its std::string argument from
        // a null pointer is undefined.
        if (path == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "manifest path is NULL");
        }
        return timbre::manifest::load_manifest(path).release();
    });
}

// An empty manifest gives 0, which keeps -1 distinct from a real count.
int manifest_count(const ManifestData* manifest) noexcept {
    return timbre::api_call(Unit::manifest, -1, [&] { return static_cast<int>(required(manifest).entries.size()); });
}

void manifest_close(ManifestData* manifest) noexcept {
    timbre::api_call_void(Unit::manifest, [&] { delete manifest; });
}

} // extern "C"
