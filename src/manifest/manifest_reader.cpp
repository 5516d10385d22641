// Indexing a weights archive and reading single tensors from it.
#include <cstdio>
#include <cstring>
#include <memory>

#include <ATen/ops/empty.h>
#include <caffe2/serialize/inline_container.h>

#include "manifest/archive.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_scanner.h"
#include "timbre_manifest.h"
#include "base/error_text.h"

namespace timbre::manifest {
namespace {

constexpr const char* kManifestRecord = "manifest.json";

// Indexes the scanned entries; a later entry replaces an earlier one of the
// same name, and one that cannot describe a tensor removes it.
void index_entries(std::vector<ScannedEntry> scanned, ManifestData& manifest) {
    for (auto& entry : scanned) {
        std::string problem = entry_problem(entry.offset, entry.shape, entry.numel);
        if (!problem.empty()) {
            std::fprintf(stderr, "[manifest] Bad entry for %s: %s\n", entry.name.c_str(), problem.c_str());
            manifest.entries.erase(entry.name);
            continue;
        }
        ManifestData::TensorMeta meta;
        meta.storage_key = std::move(entry.storage_key);
        meta.offset = static_cast<int32_t>(entry.offset);
        meta.shape = std::move(entry.shape);
        meta.stride = std::move(entry.stride);
        meta.numel = entry.numel;
        manifest.entries[entry.name] = std::move(meta);
    }
}

ManifestData* load(const std::string& path) {
    auto reader = open_archive(path);
    std::string manifest_name;
    for (const auto& name : reader->getAllRecords()) {
        if (name.find(kManifestRecord) != std::string::npos) {
            manifest_name = name;
            break;
        }
    }
    if (manifest_name.empty()) {
        std::fprintf(stderr, "[manifest] No manifest.json in %s\n", path.c_str());
        return nullptr;
    }
    Record record = read_record(*reader, manifest_name);
    std::string text(reinterpret_cast<const char*>(record.bytes()), record.size);
    auto manifest = std::make_unique<ManifestData>();
    manifest->path = path;
    index_entries(scan_manifest(text), *manifest);
    std::fprintf(stderr, "[manifest] Loaded %zu tensor entries from %s\n", manifest->entries.size(), path.c_str());
    return manifest.release();
}

at::Tensor get_tensor(const ManifestData& manifest, const std::string& name) {
    auto found = manifest.entries.find(name);
    if (found == manifest.entries.end()) {
        return {};
    }
    const auto& meta = found->second;
    std::string problem = entry_problem(meta.offset, meta.shape, meta.numel);
    if (!problem.empty()) {
        std::fprintf(stderr, "[manifest] Bad entry for %s: %s\n", name.c_str(), problem.c_str());
        return {};
    }
    auto reader = open_archive(manifest.path);
    Record record = read_record(*reader, storage_record_name(meta.storage_key));
    reader.reset();
    if (!span_fits(meta.offset, meta.numel, record.size)) {
        std::fprintf(stderr, "[manifest] Data too small for %s\n", name.c_str());
        return {};
    }
    at::Tensor tensor = at::empty(meta.shape, at::TensorOptions().dtype(at::kFloat).device(at::kCPU));
    if (meta.numel > 0) {
        std::memcpy(tensor.data_ptr<float>(), record.bytes() + 4 * static_cast<size_t>(meta.offset),
                    4 * static_cast<size_t>(meta.numel));
    }
    return tensor;
}

} // namespace
} // namespace timbre::manifest

ManifestData* manifest_load(const std::string& path) noexcept {
    return timbre::guarded<ManifestData*>(
        nullptr, [](const char* message) { std::fprintf(stderr, "[manifest] Failed: %s\n", message); },
        [&] { return timbre::manifest::load(path); });
}

at::Tensor manifest_get_tensor(ManifestData* manifest, const std::string& name) noexcept {
    return timbre::guarded<at::Tensor>(
        at::Tensor(),
        [&](const char* message) {
            std::fprintf(stderr, "[manifest] Failed to load tensor %s: %s\n", name.c_str(), message);
        },
        [&] { return manifest == nullptr ? at::Tensor() : timbre::manifest::get_tensor(*manifest, name); });
}

void manifest_free(ManifestData* manifest) noexcept {
    timbre::guarded_void(timbre::ignore_error, [&] { delete manifest; });
}

extern "C" {

ManifestData* manifest_open(const char* path) noexcept {
    if (path == nullptr) {
        std::fprintf(stderr, "[manifest] Failed: path is NULL\n");
        return nullptr;
    }
    return timbre::guarded<ManifestData*>(
        nullptr, [](const char* message) { std::fprintf(stderr, "[manifest] Failed: %s\n", message); },
        [&] { return manifest_load(std::string(path)); });
}

int manifest_count(const ManifestData* manifest) noexcept {
    return timbre::guarded(-1, timbre::ignore_error, [&] {
        return manifest == nullptr ? -1 : static_cast<int>(manifest->entries.size());
    });
}

void manifest_close(ManifestData* manifest) noexcept { manifest_free(manifest); }

} // extern "C"
