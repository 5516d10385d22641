/*
 * Parses the header of a safetensors file and checks it against the file's size before tensor data
 * is used. header_length decodes the 8-byte prefix, so a caller can learn how much to read;
 * parse_header then needs the prefix and the whole header in memory. It walks the JSON once,
 * collecting metadata and tensor entries, and checks the byte ranges only when all entries are
 * known. Refusals are thrown as format errors, with the path and, where one is concerned, the
 * tensor put in front of the reason.
 */
#include "safetensors/header.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "base/json_cursor.h"
#include "base/rethrow.h"
#include "base/sizes_text.h"
#include "base/status.h"

namespace timbre::safetensors {
namespace {

struct TypeInfo {
    ElementType type;
    const char* name;
    std::size_t size;
};

// The rows must stand in the order of the ElementType enumerators, because info uses the
// enumerator's value as the index. A new type needs its row at the matching place and a larger
// array size.
constexpr std::array<TypeInfo, 15> kTypes{{
    {ElementType::Bool, "BOOL", 1},
    {ElementType::U8, "U8", 1},
    {ElementType::I8, "I8", 1},
    {ElementType::F8_E5M2, "F8_E5M2", 1},
    {ElementType::F8_E4M3, "F8_E4M3", 1},
    {ElementType::I16, "I16", 2},
    {ElementType::U16, "U16", 2},
    {ElementType::F16, "F16", 2},
    {ElementType::BF16, "BF16", 2},
    {ElementType::I32, "I32", 4},
    {ElementType::U32, "U32", 4},
    {ElementType::F32, "F32", 4},
    {ElementType::F64, "F64", 8},
    {ElementType::I64, "I64", 8},
    {ElementType::U64, "U64", 8},
}};

const TypeInfo& info(ElementType type) { return kTypes[static_cast<std::size_t>(type)]; }

// The reason may quote names taken from the file, so it is passed as an argument: a percent sign
// in it is not read as a format.
[[noreturn]] void refuse(const std::string& reason) { fail(TIMBRE_ERROR_FORMAT, "%s", reason.c_str()); }

std::string tensor_named(const std::string& name) { return "tensor \"" + name + "\""; }

// One tensor's {"dtype", "shape", "data_offsets"}; its checks against the data come later.
TensorEntry read_entry(JsonCursor& cursor, std::string name) {
    TensorEntry entry;
    entry.name = std::move(name);
    bool has_type = false;
    bool has_shape = false;
    bool has_offsets = false;
    std::string key;
    cursor.begin_object();
    while (cursor.next_member(key)) {
        // The flags send a repeated field to the last branch, where it is refused, so a later
        // value cannot replace an earlier one.
        if (key == "dtype" && !has_type) {
            const std::string type = cursor.string_value();
            const auto* found =
                std::find_if(kTypes.begin(), kTypes.end(), [&](const TypeInfo& t) { return type == t.name; });
            if (found == kTypes.end()) {
                refuse("unknown element type \"" + type + "\"");
            }
            entry.type = found->type;
            has_type = true;
        } else if (key == "shape" && !has_shape) {
            cursor.begin_array();
            while (cursor.next_item()) {
                // Tested before the push, so a shape with too many dimensions is refused at the
                // first one over the limit.
                if (entry.shape.size() == kMaxRank) {
                    refuse("more than " + std::to_string(kMaxRank) + " dimensions");
                }
                const uint64_t size = cursor.uint64_value();
                // Shapes are stored signed, and a larger value would turn negative in the cast
                // below.
                if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    refuse("a dimension of " + std::to_string(size));
                }
                entry.shape.push_back(static_cast<int64_t>(size));
            }
            has_shape = true;
        } else if (key == "data_offsets" && !has_offsets) {
            cursor.begin_array();
            std::array<uint64_t, 2> offsets{};
            std::size_t count = 0;
            while (cursor.next_item()) {
                // Tested before the store, which keeps the index inside the two-element array.
                if (count == 2) {
                    refuse("data_offsets holds more than two numbers");
                }
                offsets[count++] = cursor.uint64_value();
            }
            if (count != 2) {
                refuse("data_offsets holds " + std::to_string(count) + " numbers, not two");
            }
            entry.begin = offsets[0];
            entry.end = offsets[1];
            has_offsets = true;
        } else {
            // A known key gets here only when its flag was already set, which makes it a repeat.
            const bool known = key == "dtype" || key == "shape" || key == "data_offsets";
            refuse(known ? "a second \"" + key + "\"" : "unknown field \"" + key + "\"");
        }
    }
    if (!has_type || !has_shape || !has_offsets) {
        // Names the first missing field in the order dtype, shape, data_offsets, even when several
        // are absent.
        refuse("no \"" + std::string(!has_type ? "dtype" : !has_shape ? "shape" : "data_offsets") + "\"");
    }
    return entry;
}

std::vector<std::pair<std::string, std::string>> read_metadata(JsonCursor& cursor) {
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string key;
    cursor.begin_object();
    while (cursor.next_member(key)) {
        // The key is copied, since the next turn of the loop reuses the string. Pairs keep the
        // order of the header.
        metadata.emplace_back(key, cursor.string_value());
    }
    return metadata;
}

// Byte count of the shape's elements, or false when it overflows 64 bits.
bool shape_bytes(const TensorEntry& entry, uint64_t& bytes) {
    bytes = element_size(entry.type);
    for (const int64_t size : entry.shape) {
        // Dividing the limit tests the product before it can wrap, and a zero size is kept out of
        // the division. F32 with shape [2, 3] goes 4, 8, 24.
        if (size != 0 && bytes > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(size)) {
            return false;
        }
        bytes *= static_cast<uint64_t>(size);
    }
    return true;
}

// Checks each entry alone first, then the entries against each other. It also reorders the
// caller's vector by starting offset, and that order is what parse_header returns.
void check_extents(std::vector<TensorEntry>& tensors, uint64_t data_size) {
    for (const TensorEntry& entry : tensors) {
        // Offsets count from the start of the data, not of the file. With 100 bytes of data,
        // 96..100 passes and 96..104 is refused.
        if (entry.begin > entry.end || entry.end > data_size) {
            refuse(tensor_named(entry.name) + ": bytes " + std::to_string(entry.begin) + ".." +
                   std::to_string(entry.end) + " are not inside the " + std::to_string(data_size) + " bytes of data");
        }
        uint64_t expected = 0;
        const bool fits = shape_bytes(entry, expected);
        // The range must match exactly: F32 of shape [2, 3] needs 24 bytes, and both 20 and 28 are
        // refused.
        if (!fits || expected != entry.bytes()) {
            refuse(tensor_named(entry.name) + ": " + std::to_string(entry.bytes()) + " bytes for shape " +
                   sizes_text(entry.shape) + " of " + element_type_name(entry.type) + ", which takes " +
                   (fits ? std::to_string(expected) : std::string("more than 2^64")));
        }
    }
    // Being stable, the sort leaves entries with the same start in header order.
    std::stable_sort(tensors.begin(), tensors.end(),
                     [](const TensorEntry& a, const TensorEntry& b) { return a.begin < b.begin; });
    const TensorEntry* previous = nullptr;
    for (const TensorEntry& entry : tensors) {
        if (entry.bytes() == 0) {
            continue; // an empty tensor occupies nothing
        }
        // Comparing with one predecessor is enough: starts are sorted and the ranges accepted so
        // far do not overlap, so the predecessor has the largest end. After 0..24, a range 24..28
        // passes and 20..28 is refused.
        if (previous != nullptr && entry.begin < previous->end) {
            refuse(tensor_named(entry.name) + ": bytes " + std::to_string(entry.begin) + ".." +
                   std::to_string(entry.end) + " overlap those of " + tensor_named(previous->name) + " (" +
                   std::to_string(previous->begin) + ".." + std::to_string(previous->end) + ")");
        }
        previous = &entry;
    }
}

uint64_t announced_length(std::string_view head, uint64_t file_size) {
    if (file_size < 8 || head.size() < 8) {
        refuse("a safetensors file begins with an 8-byte header length; this one has " + std::to_string(file_size) +
               " bytes");
    }
    uint64_t length = 0;
    // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 in hex
    // followed by six zeros give 256 + 16 = 272. The unsigned cast keeps bytes from 0x80 up from
    // filling the upper bits with ones.
    for (int i = 7; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
    }
    if (length > kMaxHeaderBytes) {
        refuse("a header of " + std::to_string(length) + " bytes is longer than the bound of " +
               std::to_string(kMaxHeaderBytes));
    }
    // The subtraction cannot wrap, since files under 8 bytes were refused above.
    if (length > file_size - 8) {
        refuse("a header of " + std::to_string(length) + " bytes runs past the end of the " +
               std::to_string(file_size) + "-byte file");
    }
    return length;
}

} // namespace

const char* element_type_name(ElementType type) { return info(type).name; }
std::size_t element_size(ElementType type) { return info(type).size; }

int64_t TensorEntry::numel() const {
    // A scalar has an empty shape and so counts one element.
    int64_t count = 1;
    for (const int64_t size : shape) {
        count *= size; // checked against the byte range at parse time
    }
    return count;
}

// Needs only the first 8 bytes of the file in head, and can be called before the rest of the
// header is read.
uint64_t header_length(std::string_view head, uint64_t file_size, const std::string& path) {
    return with_prefix((path + ": ").c_str(), [&] { return announced_length(head, file_size); });
}

Header parse_header(std::string_view head, uint64_t file_size, const std::string& path) {
    // Called outside the with_prefix below because header_length already puts the path in front of
    // its errors; inside, the path would appear twice.
    const uint64_t length = header_length(head, file_size, path);
    if (head.size() < 8 + length) {
        refuse(path + ": the header was not read whole");
    }
    return with_prefix((path + ": ").c_str(), [&] {
        Header header;
        header.data_start = 8 + length;
        // The cursor sees exactly the announced bytes, so head may hold tensor data after them.
        JsonCursor cursor(head.substr(8, length), "header");
        std::unordered_set<std::string> names;
        bool has_metadata = false;
        std::string name;
        cursor.begin_object();
        while (cursor.next_member(name)) {
            // Metadata is a map of strings with no type, shape or offsets, so it must not reach
            // read_entry.
            if (name == "__metadata__" && !has_metadata) {
                header.metadata = read_metadata(cursor);
                has_metadata = true;
                continue;
            }
            if (!names.insert(name).second) {
                refuse(tensor_named(name) + ": named twice in the header");
            }
            // The prefixes nest: a bad field is reported as path, tensor name, then reason.
            header.tensors.push_back(
                with_prefix((tensor_named(name) + ": ").c_str(), [&] { return read_entry(cursor, name); }));
        }
        cursor.finish();
        // Runs last because overlaps show only with every entry at hand. The difference cannot
        // wrap, as announced_length has bounded the header by the file: a 1000-byte file with a
        // 192-byte header has its data at 200 and 800 bytes of it.
        check_extents(header.tensors, file_size - header.data_start);
        return header;
    });
}

} // namespace timbre::safetensors
