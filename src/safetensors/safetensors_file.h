// Reader of safetensors files: the header parsed and checked whole when the
// file is opened (header.h), the tensors' numbers read from a private mapping
// of the file, in place where their type and alignment allow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "safetensors/header.h"
#include "safetensors/mapped_file.h"

namespace timbre::safetensors {

class File {
public:
    // Maps and checks the file; reads no tensor's numbers. Throws
    // TIMBRE_ERROR_IO when it cannot be read, TIMBRE_ERROR_FORMAT (with the
    // file's path and the tensor's name) when it is damaged.
    explicit File(const std::string& path);

    const std::string& path() const { return mapped_->path(); }
    uint64_t size() const { return mapped_->size(); }
    // In the order of their numbers in the file.
    const std::vector<TensorEntry>& tensors() const { return header_.tensors; }
    const std::vector<std::pair<std::string, std::string>>& metadata() const { return header_.metadata; }
    // The entry of that name, or nullptr.
    const TensorEntry* find(const std::string& name) const;

    // The numbers of `entry` (one of tensors()) as a CPU tensor of `type`
    // (Float, BFloat16 or Half), its pages mapped in at once. Stored in that
    // type at an address aligned for it, the result is the mapped bytes
    // themselves: it keeps the mapping alive, writing to it changes only this
    // process's copy, and when the last such tensor of the entry is freed its
    // pages leave the process's resident size. Otherwise the numbers are
    // converted into a new tensor, and the pages read leave at once. Throws
    // TIMBRE_ERROR_INVALID_ARGUMENT for an entry of another file,
    // TIMBRE_ERROR_UNSUPPORTED for a tensor whose elements are not float16,
    // bfloat16 or float32.
    at::Tensor load(const TensorEntry& entry, c10::ScalarType type) const;

private:
    class InPlaceTensors;

    std::shared_ptr<MappedFile> mapped_;
    std::shared_ptr<InPlaceTensors> in_place_;
    Header header_;
    std::unordered_map<std::string, std::size_t> index_;
};

} // namespace timbre::safetensors
