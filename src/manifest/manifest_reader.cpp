/*
 * Turns an archive's manifest record into an index of tensor entries, and later copies single
 * tensors out through that index. load_manifest finds the record, scans its text and keeps the
 * entries that pass entry_problem. read_tensor looks a name up, opens the archive again from the
 * stored path, and checks the entry against its storage record before copying. No archive stays
 * open between the two calls.
 */
#include "manifest/manifest_reader.h"

#include <cstring>

#include <ATen/ops/empty.h>

#include "base/log.h"
#include "base/status.h"
#include "manifest/archive.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_scanner.h"

namespace timbre::manifest {
namespace {

constexpr const char* kManifestRecord = "manifest.json";

void index_entries(std::vector<ScannedEntry> scanned, ManifestData& manifest) {
    for (auto& entry : scanned) {
        std::string problem = entry_problem(entry.offset, entry.shape, entry.numel);
        if (!problem.empty()) {
            log_line(TIMBRE_LOG_WARNING, "[manifest] WARNING: %s: entry '%s' left out: %s", manifest.path.c_str(),
                     entry.name.c_str(), problem.c_str());
            // Without this an earlier entry of the same name would stand in for the one the text
            // gives last.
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

} // namespace

std::unique_ptr<ManifestData> load_manifest(const std::string& path) {
    Archive archive(path);
    std::string manifest_name;
    for (const auto& name : archive.record_names()) {
        // Matches anywhere in the name, so a folder in front does no harm. The first match in the
        // reader's order wins.
        if (name.find(kManifestRecord) != std::string::npos) {
            manifest_name = name;
            break;
        }
    }
    if (manifest_name.empty()) {
        fail(TIMBRE_ERROR_FORMAT, "Manifest %s holds no %s record", path.c_str(), kManifestRecord);
    }
    Record record = archive.read(manifest_name, {}, kMaxManifestRecordBytes);
    // The record's bytes carry no terminator, so the length is passed along.
    const std::string text(reinterpret_cast<const char*>(record.bytes()), record.size);
    auto manifest = std::make_unique<ManifestData>();
    manifest->path = path;
    try {
        index_entries(scan_manifest(text), *manifest);
    } catch (const Error& e) {
        // The scanner sees only text, so the path is added here and the status kept.
        throw Error(e.status(), "Manifest " + path + ": " + e.what());
    }
    log_line(TIMBRE_LOG_INFO, "[manifest] Loaded %zu tensor entries from %s", manifest->entries.size(), path.c_str());
    return manifest;
}

at::Tensor read_tensor(const ManifestData& manifest, const std::string& name) {
    auto found = manifest.entries.find(name);
    if (found == manifest.entries.end()) {
        return {};
    }
    const auto& meta = found->second;
    auto refuse_if = [&](const std::string& problem) {
        if (!problem.empty()) {
            fail(TIMBRE_ERROR_FORMAT, "Manifest %s: entry '%s' cannot be read: %s", manifest.path.c_str(),
                 name.c_str(), problem.c_str());
        }
    };
    // The shape sizes the allocation below and numel sizes the copy, so the two must agree before
    // either is used.
    refuse_if(entry_problem(meta.offset, meta.shape, meta.numel));
    Archive archive(manifest.path);
    const std::string record_name = storage_record_name(meta.storage_key);
    const Record record = archive.read(record_name, name);
    // Offset and numel count 4-byte floats: offset 10 with numel 6 reads bytes 40 up to 64, so the
    // record must hold at least 64. This has to pass before the memcpy.
    refuse_if(span_problem(meta.offset, meta.numel, record_name, record.size));
    at::Tensor tensor = at::empty(meta.shape, at::TensorOptions().dtype(at::kFloat).device(at::kCPU));
    // An empty tensor may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (meta.numel > 0) {
        std::memcpy(tensor.data_ptr<float>(), record.bytes() + 4 * static_cast<size_t>(meta.offset),
                    4 * static_cast<size_t>(meta.numel));
    }
    return tensor;
}

} // namespace timbre::manifest
