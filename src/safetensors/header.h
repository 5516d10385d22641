// The header of a safetensors file: an 8-byte little-endian length, then that
// many bytes of JSON naming each tensor's element type, shape and byte range
// in the data that follows. Parsed strictly and checked whole against the
// file before any tensor is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace timbre::safetensors {

// Longest header read: far above any real model's (a few hundred kilobytes
// for thousands of tensors), far below what a hostile length could ask for.
constexpr uint64_t kMaxHeaderBytes = 100ULL * 1000 * 1000;
// Most dimensions a tensor may have.
constexpr std::size_t kMaxRank = 16;

enum class ElementType { Bool, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

// "F32", "BF16", ... as the format spells them.
const char* element_type_name(ElementType type);
std::size_t element_size(ElementType type);

struct TensorEntry {
    std::string name;
    ElementType type = ElementType::F32;
    std::vector<int64_t> shape;
    uint64_t begin = 0; // byte range in the data, which starts after the header
    uint64_t end = 0;

    uint64_t bytes() const { return end - begin; }
    int64_t numel() const;
};

struct Header {
    uint64_t data_start = 0;                                   // file offset of the data
    std::vector<TensorEntry> tensors;                          // in the order of their data
    std::vector<std::pair<std::string, std::string>> metadata; // "__metadata__", as stored
};

// Parses and checks the header of a file of `file_size` bytes whose first
// bytes are `head` (at least the 8-byte length and the header it announces;
// only those are read). Throws TIMBRE_ERROR_FORMAT "<path>: ..." naming the
// tensor for a length past the file or beyond kMaxHeaderBytes, JSON that is
// not a strict object of entries, an unknown element type, duplicate names,
// a range outside the data or overlapping another, or a size that is not the
// shape's element count times the type's size.
Header parse_header(std::string_view head, uint64_t file_size, const std::string& path);

// The announced header length: the first 8 bytes of `head`, checked against
// the file and the bound as parse_header does.
uint64_t header_length(std::string_view head, uint64_t file_size, const std::string& path);

} // namespace timbre::safetensors
