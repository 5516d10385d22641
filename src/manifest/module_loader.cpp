/*
 * Walks a module's parameters, maps each name to a manifest entry and copies the entry's floats
 * straight into the parameter's memory. Problems take two routes: fill_parameter returns a text
 * for a parameter that is merely skipped, which goes into the report and the log, while an
 * exception ends the whole fill. Records are read on demand through a cache that lives for one
 * call of fill_module.
 */
#include "manifest/module_loader.h"

#include <cstring>
#include <new>
#include <string>

#include <torch/nn/module.h>

#include "base/log.h"
#include "base/sizes_text.h"
#include "base/status.h"
#include "manifest/archive.h"
#include "manifest/entry_check.h"
#include "manifest/storage_cache.h"

namespace timbre::manifest {
namespace {

std::string manifest_name(const ManifestKeyMapper& key_mapper, const std::string& name) {
    if (!key_mapper) {
        return name;
    }
    try {
        return key_mapper(name);
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base, so that running out of memory is not reported
        // as a mapper failure.
        throw;
    } catch (const Error& e) {
        // Keeps the status the mapper chose and only puts the parameter's name in front of its
        // message.
        throw Error(e.status(), "Module parameter " + name + ": " + e.what());
    } catch (const std::exception& e) {
        fail(TIMBRE_ERROR_MODEL, "Module parameter %s has no manifest name: %s", name.c_str(), e.what());
    }
}

// The raw copy below writes float32 host memory in row-major order.
void require_copyable(const std::string& name, const at::Tensor& parameter) {
    if (parameter.scalar_type() != at::kFloat) {
        fail(TIMBRE_ERROR_MODEL, "Module parameter %s is %s, but a manifest fills float32 parameters only",
             name.c_str(), c10::toString(parameter.scalar_type()));
    }
    if (!parameter.device().is_cpu()) {
        fail(TIMBRE_ERROR_MODEL, "Module parameter %s is not in host memory", name.c_str());
    }
    if (!parameter.is_contiguous()) {
        fail(TIMBRE_ERROR_MODEL, "Module parameter %s is not contiguous", name.c_str());
    }
}

// Fills one parameter from its entry (NULL: the manifest has none); returns
// why it was skipped, or an empty text.
std::string fill_parameter(const std::string& name, at::Tensor& parameter, const ManifestData::TensorMeta* meta,
                           StorageCache& storage) {
    if (meta == nullptr) {
        return "no such entry";
    }
    if (!parameter.sizes().equals(meta->shape)) {
        return "shape " + sizes_text(parameter.sizes()) + " in the module, " + sizes_text(meta->shape) +
               " in the manifest";
    }
    std::string problem = entry_problem(meta->offset, meta->shape, meta->numel);
    if (!problem.empty()) {
        return problem;
    }
    const std::string record_name = storage_record_name(meta->storage_key);
    // The archive is read here at the earliest, so a parameter refused above costs no reading.
    // Entries that share a storage key share this record.
    const Record& record = storage.get(meta->storage_key);
    const int64_t count = parameter.numel();
    problem = span_problem(meta->offset, count, record_name, record.size);
    if (!problem.empty()) {
        return problem;
    }
    // Placed after the skip checks: a parameter of another type that has no matching entry is only
    // skipped, and throws only when there is data to copy into it.
    require_copyable(name, parameter);
    if (count > 0) {
        // Offsets count floats, not bytes: offset 10 with 6 elements copies 24 bytes starting at
        // byte 40. The span check above has to pass first, as memcpy checks nothing.
        std::memcpy(parameter.data_ptr(), record.bytes() + 4 * static_cast<size_t>(meta->offset),
                    4 * static_cast<size_t>(count));
    }
    return {};
}

} // namespace

FillReport fill_module(const ManifestData& manifest, torch::nn::Module& module, const ManifestKeyMapper& key_mapper) {
    Archive archive(manifest.path);
    // The lambda holds a reference to the archive, which therefore has to be declared first and
    // outlive the cache.
    StorageCache storage([&](const std::string& key) { return archive.read(storage_record_name(key)); });
    FillReport report;
    // The items are tensor handles that share memory with the module, so filling one changes the
    // module itself.
    for (auto& item : module.named_parameters(/*recurse=*/true)) {
        const std::string& name = item.key();
        const std::string mapped = manifest_name(key_mapper, name);
        auto found = manifest.entries.find(mapped);
        const std::string skip_reason = fill_parameter(
            name, item.value(), found == manifest.entries.end() ? nullptr : &found->second, storage);
        if (skip_reason.empty()) {
            report.add_filled();
        } else {
            report.add_unfilled(name, mapped == name ? skip_reason : mapped + ": " + skip_reason);
            log_line(TIMBRE_LOG_WARNING, "[manifest] WARNING: SKIP: %s -> %s: %s", name.c_str(), mapped.c_str(),
                     skip_reason.c_str());
        }
    }
    log_line(TIMBRE_LOG_INFO, "[manifest] Loaded %d, skipped %d", report.filled, report.unfilled);
    return report;
}

} // namespace timbre::manifest
