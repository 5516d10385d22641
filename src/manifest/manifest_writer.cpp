/*
 * Writes named tensors to an archive as one manifest record and one float32 storage record for
 * each tensor. The whole list is checked and the manifest text built before the output file is
 * begun, so a refused list leaves nothing behind. A tensor's index in the list is its storage key,
 * which ties the text to the records written after it. Write errors are gathered in a flag and
 * reported once the archive writer is gone.
 */
#include "manifest/manifest_writer.h"

#include <cstdio>
#include <unordered_set>

#include <caffe2/serialize/inline_container.h>

#include "base/output_file.h"
#include "base/sizes_text.h"
#include "base/status.h"
#include "manifest/archive.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "storage records hold the host's float bytes");

namespace timbre::manifest {
namespace {

// The reader's scanner takes names byte for byte between quotes and drops
// names that look like entry fields, so only names it reads back unchanged
// may be written.
void require_representable(const std::string& path, const std::string& name) {
    auto refuse = [&](const char* why) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot write manifest %s: tensor name '%s': %s", path.c_str(),
             name.c_str(), why);
    };
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and get refused as
    // control characters.
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            refuse("quotes and backslashes cannot be stored");
        }
        if (c < 0x20) {
            refuse("control characters cannot be stored");
        }
    }
    for (const char* word : {"storage_key", "offset", "shape"}) {
        // Matches inside longer names too: "my_offset_table" is refused.
        if (name.find(word) != std::string::npos) {
            refuse("names containing storage_key, offset or shape are not read back");
        }
    }
}

void check_tensors(const std::string& path, const std::vector<NamedTensor>& tensors) {
    std::unordered_set<std::string> seen;
    for (const auto& [name, tensor] : tensors) {
        require_representable(path, name);
        // A structured binding is no variable a lambda may capture before C++20.
        const std::string& entry = name;
        auto refuse = [&](const char* problem) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot write manifest %s: tensor '%s' %s", path.c_str(),
                 entry.c_str(), problem);
        };
        if (!seen.insert(name).second) {
            refuse("appears twice");
        }
        if (!tensor.defined()) {
            refuse("is undefined");
        }
        // Half and double pass here, as write_manifest converts them to float32. Integer tensors
        // are refused.
        if (!tensor.is_floating_point()) {
            refuse("is not a floating-point tensor");
        }
    }
}

// Strides of the row-major layout the records are written in.
std::vector<int64_t> row_major_strides(at::IntArrayRef sizes) {
    std::vector<int64_t> strides(sizes.size(), 1);
    // Sizes [2, 3, 4] give strides [12, 4, 1]. A zero size counts as one, so [2, 0, 4] gives [4,
    // 4, 1]. The loop body does not run for rank 0 or 1.
    for (size_t d = sizes.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * std::max<int64_t>(sizes[d], 1);
    }
    return strides;
}

std::string manifest_text(const std::vector<NamedTensor>& tensors) {
    std::string text = "{\n";
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& [name, tensor] = tensors[i];
        // The offset is 0 because no two tensors share a record. Names go in unescaped, which
        // holds only because check_tensors has refused quotes, backslashes and control characters.
        text += "  \"" + name + "\": {\"storage_key\": \"" + std::to_string(i) + "\", \"offset\": 0, \"shape\": " +
                sizes_text(tensor.sizes()) + ", \"stride\": " + sizes_text(row_major_strides(tensor.sizes())) +
                ", \"numel\": " + std::to_string(tensor.numel()) + "}" + (i + 1 < tensors.size() ? "," : "") + "\n";
    }
    return text + "}\n";
}

} // namespace

void write_manifest(const std::string& path, const std::vector<NamedTensor>& tensors) {
    check_tensors(path, tensors);
    const std::string text = manifest_text(tensors);
    write_output_file(path, [&](std::FILE* file) {
        bool written = true;
        {
            // Always reports every byte as taken: the archive writer must never
            // see a failure, because it finishes the archive again from its
            // destructor.
            caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
                // After the first short write nothing more goes to the file, and the flag stays
                // false.
                written = written && (size == 0 || std::fwrite(data, 1, size, file) == size);
                return size;
            });
            writer.writeRecord("manifest.json", text.data(), text.size());
            for (size_t i = 0; i < tensors.size(); ++i) {
                // Contiguous row-major values are what the strides in the manifest describe.
                // Converting inside the loop keeps at most one converted copy alive at a time.
                at::Tensor values = tensors[i].second.detach().to(at::kCPU, at::kFloat).contiguous();
                // Gives the writer a valid address for an empty tensor, whose own pointer may be
                // null. The size passed with it is 0.
                static const float nothing = 0.0f;
                const void* bytes = values.numel() > 0 ? values.data_ptr() : &nothing;
                // The key must be the same index that manifest_text wrote for this tensor.
                writer.writeRecord(storage_record_name(std::to_string(i)), bytes,
                                   4 * static_cast<size_t>(values.numel()));
            }
            writer.writeEndOfFile();
        }
        // Read after the block has destroyed the writer, so a failure during its destructor counts
        // too.
        return written;
    });
}

} // namespace timbre::manifest
