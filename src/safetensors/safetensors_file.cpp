#include "safetensors/safetensors_file.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "base/status.h"

namespace timbre::safetensors {
namespace {

// The framework's type for the stored floating types; false for the others.
bool floating_type(ElementType type, c10::ScalarType& scalar) {
    switch (type) {
    case ElementType::F32:
        scalar = c10::ScalarType::Float;
        return true;
    case ElementType::F16:
        scalar = c10::ScalarType::Half;
        return true;
    case ElementType::BF16:
        scalar = c10::ScalarType::BFloat16;
        return true;
    default:
        return false;
    }
}

} // namespace

// How many tensors use each entry's mapped bytes in place. Entries never
// overlap, so an entry's pages may go once none of its tensors is left; a
// page shared with a neighbour never goes (MappedFile::release).
class File::InPlaceTensors {
public:
    InPlaceTensors(std::shared_ptr<MappedFile> mapped, std::size_t entries)
        : mapped_(std::move(mapped)), counts_(entries, 0) {}

    void add(std::size_t entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[entry];
    }

    // Releases bytes [offset, offset + count) of the file when `entry` has no tensor left.
    void remove(std::size_t entry, uint64_t offset, uint64_t count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--counts_[entry] == 0) {
            mapped_->release(offset, count);
        }
    }

private:
    const std::shared_ptr<MappedFile> mapped_;
    std::mutex mutex_;
    std::vector<int64_t> counts_;
};

File::File(const std::string& path) : mapped_(MappedFile::open(path)) {
    header_ = parse_header(mapped_->bytes(), mapped_->size(), path);
    in_place_ = std::make_shared<InPlaceTensors>(mapped_, header_.tensors.size());
    index_.reserve(header_.tensors.size());
    for (std::size_t i = 0; i < header_.tensors.size(); ++i) {
        index_.emplace(header_.tensors[i].name, i);
    }
}

const TensorEntry* File::find(const std::string& name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &header_.tensors[found->second];
}

at::Tensor File::load(const TensorEntry& entry, c10::ScalarType type) const {
    const auto found = index_.find(entry.name);
    if (found == index_.end() || &header_.tensors[found->second] != &entry) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s: tensor \"%s\": not an entry of this file", path().c_str(),
             entry.name.c_str());
    }
    const std::size_t index = found->second;
    c10::ScalarType stored{};
    if (!floating_type(entry.type, stored)) {
        fail(TIMBRE_ERROR_UNSUPPORTED,
             "%s: tensor \"%s\": elements of type %s, where float16, bfloat16 or float32 "
             "was expected",
             path().c_str(), entry.name.c_str(), element_type_name(entry.type));
    }
    const uint64_t offset = header_.data_start + entry.begin;
    uint8_t* bytes = mapped_->data() + offset;
    const std::size_t size = element_size(entry.type);
    const auto options = at::TensorOptions().dtype(stored).device(c10::kCPU);
    mapped_->populate(offset, entry.bytes());
    if (reinterpret_cast<uintptr_t>(bytes) % size == 0) {
        const std::shared_ptr<InPlaceTensors> in_place = in_place_;
        const uint64_t count = entry.bytes();
        in_place->add(index);
        at::Tensor view = at::from_blob(
            bytes, entry.shape, [in_place, index, offset, count](void*) { in_place->remove(index, offset, count); },
            options);
        return stored == type ? view : view.to(type);
    }
    // Unaligned: one copy of the bytes, converted after when the type
    // differs. No tensor is left on them.
    at::Tensor copy = at::empty(entry.shape, options);
    std::memcpy(copy.data_ptr(), bytes, static_cast<std::size_t>(entry.bytes()));
    mapped_->release(offset, entry.bytes());
    return stored == type ? copy : copy.to(type);
}

} // namespace timbre::safetensors
