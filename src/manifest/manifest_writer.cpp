#include "manifest/manifest_writer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <caffe2/serialize/inline_container.h>

#include "manifest/archive.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "storage records hold the host's float bytes");

namespace timbre::manifest {
namespace {

// The reader's scanner takes names byte for byte between quotes and drops
// names that look like entry fields, so only names it reads back unchanged
// may be written.
void require_representable(const std::string& name) {
    auto refuse = [&](const char* why) {
        throw std::runtime_error("cannot write tensor name '" + name + "': " + why);
    };
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            refuse("quotes and backslashes cannot be stored");
        }
        if (c < 0x20) {
            refuse("control characters cannot be stored");
        }
    }
    for (const char* word : {"storage_key", "offset", "shape"}) {
        if (name.find(word) != std::string::npos) {
            refuse("names containing storage_key, offset or shape are not read back");
        }
    }
}

void check_tensors(const std::vector<NamedTensor>& tensors) {
    std::unordered_set<std::string> seen;
    for (const auto& [name, tensor] : tensors) {
        require_representable(name);
        if (!seen.insert(name).second) {
            throw std::runtime_error("tensor name '" + name + "' appears twice");
        }
        if (!tensor.defined()) {
            throw std::runtime_error("tensor '" + name + "' is undefined");
        }
        if (!tensor.is_floating_point()) {
            throw std::runtime_error("tensor '" + name + "' is not a floating-point tensor");
        }
    }
}

std::string int_list(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return text + "]";
}

// Strides of the row-major layout the records are written in.
std::vector<int64_t> row_major_strides(at::IntArrayRef sizes) {
    std::vector<int64_t> strides(sizes.size(), 1);
    for (size_t d = sizes.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * std::max<int64_t>(sizes[d], 1);
    }
    return strides;
}

std::string manifest_text(const std::vector<NamedTensor>& tensors) {
    std::string text = "{\n";
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& [name, tensor] = tensors[i];
        text += "  \"" + name + "\": {\"storage_key\": \"" + std::to_string(i) + "\", \"offset\": 0, \"shape\": " +
                int_list(tensor.sizes().vec()) + ", \"stride\": " + int_list(row_major_strides(tensor.sizes())) +
                ", \"numel\": " + std::to_string(tensor.numel()) + "}" + (i + 1 < tensors.size() ? "," : "") + "\n";
    }
    return text + "}\n";
}

// A file beside the destination that becomes the destination only on commit;
// otherwise it is removed.
class PendingFile {
public:
    explicit PendingFile(const std::string& destination) : destination_(destination) {
        // The commit renames over the destination: a device such as /dev/full,
        // a pipe or a socket would be replaced by the file, not written to.
        struct stat existing {};
        if (::lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
            throw std::runtime_error("cannot write " + destination + ": not a regular file");
        }
        int fd = create_exclusive(destination);
        if (fd < 0) {
            throw std::runtime_error("cannot create a file beside " + destination + ": " + std::strerror(errno));
        }
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
            ::unlink(temp_path_.c_str());
            throw std::runtime_error("cannot write " + temp_path_ + ": " + std::strerror(errno));
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!committed_) {
            ::unlink(temp_path_.c_str());
        }
    }

    // Always reports every byte as taken: the archive writer must never see a
    // failure, because it finishes the archive again from its destructor.
    size_t write(const void* data, size_t size) {
        if (ok_ && size > 0 && std::fwrite(data, 1, size, file_) != size) {
            ok_ = false;
        }
        return size;
    }

    void commit() {
        bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!ok_ || !closed) {
            throw std::runtime_error("cannot write " + temp_path_);
        }
        if (std::rename(temp_path_.c_str(), destination_.c_str()) != 0) {
            throw std::runtime_error("cannot rename " + temp_path_ + " to " + destination_ + ": " +
                                     std::strerror(errno));
        }
        committed_ = true;
    }

private:
    // Creates a new file of a name no one else uses, with the mode the user's
    // umask gives (unlike mkstemp's owner-only mode), since it becomes the
    // destination file.
    int create_exclusive(const std::string& destination) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string candidate = destination + ".partial-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter.fetch_add(1));
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) {
                temp_path_ = candidate;
                return fd;
            }
        }
        errno = EEXIST;
        return -1;
    }

    std::string destination_;
    std::string temp_path_;
    FILE* file_ = nullptr;
    bool ok_ = true;
    bool committed_ = false;
};

} // namespace

void write_manifest(const std::string& path, const std::vector<NamedTensor>& tensors) {
    check_tensors(tensors);
    const std::string text = manifest_text(tensors);
    PendingFile file(path);
    {
        caffe2::serialize::PyTorchStreamWriter writer(
            [&file](const void* data, size_t size) { return file.write(data, size); });
        writer.writeRecord("manifest.json", text.data(), text.size());
        for (size_t i = 0; i < tensors.size(); ++i) {
            at::Tensor values = tensors[i].second.detach().to(at::kCPU, at::kFloat).contiguous();
            static const float nothing = 0.0f;
            const void* bytes = values.numel() > 0 ? values.data_ptr() : &nothing;
            writer.writeRecord(storage_record_name(std::to_string(i)), bytes, 4 * static_cast<size_t>(values.numel()));
        }
        writer.writeEndOfFile();
    }
    file.commit();
}

} // namespace timbre::manifest
