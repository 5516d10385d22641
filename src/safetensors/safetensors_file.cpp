#include "safetensors/safetensors_file.h"

#include <cstdint>
#include <cstring>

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

File::File(const std::string& path) : mapped_(MappedFile::open(path)) {
    header_ = parse_header(mapped_->bytes(), mapped_->size(), path);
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
    c10::ScalarType stored{};
    if (!floating_type(entry.type, stored)) {
        fail(TIMBRE_ERROR_UNSUPPORTED,
             "%s: tensor \"%s\": elements of type %s, where float16, bfloat16 or float32 "
             "was expected",
             path().c_str(), entry.name.c_str(), element_type_name(entry.type));
    }
    uint8_t* bytes = mapped_->data() + header_.data_start + entry.begin;
    const std::size_t size = element_size(entry.type);
    const auto options = at::TensorOptions().dtype(stored).device(c10::kCPU);
    if (reinterpret_cast<uintptr_t>(bytes) % size == 0) {
        const std::shared_ptr<MappedFile> keep = mapped_;
        at::Tensor view = at::from_blob(
            bytes, entry.shape, [keep](void*) {}, options);
        return stored == type ? view : view.to(type);
    }
    // Unaligned: one copy of the bytes, converted after when the type differs.
    at::Tensor copy = at::empty(entry.shape, options);
    std::memcpy(copy.data_ptr(), bytes, static_cast<std::size_t>(entry.bytes()));
    return stored == type ? copy : copy.to(type);
}

} // namespace timbre::safetensors
