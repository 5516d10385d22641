/*
 * Gives checkpoint values their small read-only helpers: element count, dictionary lookup and a
 * printable kind.
 */
#include "checkpoint/checkpoint_reader.h"

#include <limits>

namespace timbre::checkpoint {

// An empty `sizes` gives 1, a scalar; {2, 3, 4} gives 24. An overflowing product saturates at the
// int64 maximum instead of wrapping to a small count.
int64_t TensorRecord::numel() const {
    int64_t n = 1;
    for (int64_t size : sizes) {
        if (__builtin_mul_overflow(n, size, &n)) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    return n;
}

// Keys of other kinds are skipped, the first match wins, and the returned pointer is still owned
// by the dictionary.
const Value* Value::find(const std::string& key) const {
    if (kind != Kind::Dict) {
        return nullptr;
    }
    for (const auto& [k, v] : entries) {
        if (k->kind == Kind::String && k->text == key) {
            return v.get();
        }
    }
    return nullptr;
}

const char* Value::kind_name() const {
    switch (kind) {
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Tensor: return "tensor";
    case Kind::Opaque: return "object";
    }
    return "value";
}

} // namespace timbre::checkpoint
