// Filling a module's parameters by name from a weights archive.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <caffe2/serialize/inline_container.h>
#include <torch/nn/module.h>

#include "manifest/archive.h"
#include "manifest/entry_check.h"
#include "manifest/storage_cache.h"
#include "timbre_manifest.h"
#include "base/error_text.h"

namespace timbre::manifest {
namespace {

std::string joined_sizes(at::IntArrayRef sizes) {
    std::string text = "[";
    for (size_t i = 0; i < sizes.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(sizes[i]);
    }
    return text + "]";
}

void report_shape_mismatch(const std::string& name, at::IntArrayRef ours, const std::vector<int64_t>& theirs) {
    std::fprintf(stderr, "[manifest] Shape mismatch: %s ours=%s ckpt=[", name.c_str(), joined_sizes(ours).c_str());
    for (int64_t size : theirs) {
        std::fprintf(stderr, "%ld,", static_cast<long>(size));
    }
    std::fprintf(stderr, "]\n");
}

// The raw copy below writes float32 host memory in row-major order.
void require_copyable(const std::string& name, const at::Tensor& parameter) {
    if (parameter.scalar_type() != at::kFloat) {
        throw std::runtime_error("parameter " + name + " is not float32");
    }
    if (!parameter.device().is_cpu()) {
        throw std::runtime_error("parameter " + name + " is not in host memory");
    }
    if (!parameter.is_contiguous()) {
        throw std::runtime_error("parameter " + name + " is not contiguous");
    }
}

// Fills one parameter; false when it is skipped (its line is written here).
bool fill_parameter(const std::string& name, at::Tensor& parameter, const ManifestData::TensorMeta& meta,
                    StorageCache& storage) {
    const Record& record = storage.get(meta.storage_key);
    if (parameter.dim() != static_cast<int64_t>(meta.shape.size())) {
        std::fprintf(stderr, "[manifest] Dim mismatch: %s ours=%zu ckpt=%zu\n", name.c_str(),
                     static_cast<size_t>(parameter.dim()), meta.shape.size());
        return false;
    }
    for (size_t d = 0; d < meta.shape.size(); ++d) {
        if (parameter.size(static_cast<int64_t>(d)) != meta.shape[d]) {
            report_shape_mismatch(name, parameter.sizes(), meta.shape);
            return false;
        }
    }
    std::string problem = entry_problem(meta.offset, meta.shape, meta.numel);
    if (!problem.empty()) {
        std::fprintf(stderr, "[manifest] Bad entry for %s: %s\n", name.c_str(), problem.c_str());
        return false;
    }
    const int64_t count = parameter.numel();
    if (!span_fits(meta.offset, count, record.size)) {
        std::fprintf(stderr, "[manifest] Data too small for %s\n", name.c_str());
        return false;
    }
    require_copyable(name, parameter);
    if (count > 0) {
        std::memcpy(parameter.data_ptr(), record.bytes() + 4 * static_cast<size_t>(meta.offset),
                    4 * static_cast<size_t>(count));
    }
    return true;
}

int load_into_module(const ManifestData& manifest, torch::nn::Module& module, const ManifestKeyMapper& key_mapper) {
    auto reader = open_archive(manifest.path);
    StorageCache storage(
        [&](const std::string& key) { return read_record(*reader, storage_record_name(key)); });
    int loaded = 0;
    int skipped = 0;
    for (auto& item : module.named_parameters(/*recurse=*/true)) {
        const std::string& name = item.key();
        std::string mapped = key_mapper ? key_mapper(name) : name;
        auto found = manifest.entries.find(mapped);
        if (found == manifest.entries.end()) {
            std::fprintf(stderr, "[manifest] SKIP: %s -> %s\n", name.c_str(), mapped.c_str());
            ++skipped;
            continue;
        }
        if (fill_parameter(name, item.value(), found->second, storage)) {
            ++loaded;
        } else {
            ++skipped;
        }
    }
    std::fprintf(stderr, "[manifest] Loaded %d, skipped %d\n", loaded, skipped);
    return loaded;
}

} // namespace
} // namespace timbre::manifest

int manifest_load_into_module(ManifestData* manifest, torch::nn::Module& module,
                              ManifestKeyMapper key_mapper) noexcept {
    return timbre::guarded(
        -1, [](const char* message) { std::fprintf(stderr, "[manifest] Load failed: %s\n", message); },
        [&] {
            if (manifest == nullptr) {
                throw std::invalid_argument("manifest is NULL");
            }
            return timbre::manifest::load_into_module(*manifest, module, key_mapper);
        });
}
