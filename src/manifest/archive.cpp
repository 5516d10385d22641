/*
 * Opens a weights archive and hands out its records whole. The constructor vets the path, opens
 * the framework's reader, then reads the zip directory a second time to learn the top folder and
 * which entries are deflated. Each read consults that list first: a listed record is inflated here
 * under the caller's limit, and the others go through the framework's reader. Failures of either
 * route are turned into Error with a message that names the manifest.
 */
#include "manifest/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <c10/core/CPUAllocator.h>
#include <caffe2/serialize/inline_container.h>

#include "base/file_kind.h"
#include "base/status.h"
#include "zip/inflate.h"

namespace timbre::manifest {
namespace {

// The archive reader's own failures name its internals; the caller gets the
// file's failure in its own terms first. A FIFO, device or socket is refused
// unread (opening a FIFO without O_NONBLOCK waits for a writer).
void require_readable_file(const std::string& path) {
    struct stat named {};
    // A directory is let through here so that it gets the EISDIR message below. A failed stat is
    // let through too, since open then reports the reason in errno.
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: it is %s, not a regular file", path.c_str(),
             file_kind(named.st_mode));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: %s", path.c_str(), std::strerror(errno));
    }
    struct stat status {};
    // The descriptor is closed before the result is judged, because fail throws and would leave it
    // open.
    const bool stated = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (stated && S_ISDIR(status.st_mode)) {
        // Opening a directory read-only succeeds, so errno holds no reason and EISDIR is supplied
        // by hand.
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: %s", path.c_str(), std::strerror(EISDIR));
    }
    // Repeats the first check on the file that was really opened, as the path may have come to
    // name another one since the stat.
    if (stated && !S_ISREG(status.st_mode)) {
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: it is %s, not a regular file", path.c_str(),
             file_kind(status.st_mode));
    }
}

} // namespace

Archive::Archive(const std::string& path) : path_(path) {
    require_readable_file(path);
    try {
        reader_ = std::make_unique<caffe2::serialize::PyTorchStreamReader>(path);
    } catch (const c10::Error&) {
        fail(TIMBRE_ERROR_FORMAT, "Manifest %s is not a weights archive (no readable zip directory)", path.c_str());
    }
    // The framework's reader would reserve whatever size the directory states
    // for a deflated record and inflate into it: those are read here instead.
    try {
        file_ = std::make_unique<zip::InputFile>(path);
        const std::vector<zip::Entry> entries = zip::read_directory(*file_);
        if (!entries.empty()) {
            // For a first entry "model/data/0" the folder is "model/". Without a slash it is empty
            // and records are looked up by their bare names.
            const size_t slash = entries.front().name.find('/');
            folder_ = slash == std::string::npos ? "" : entries.front().name.substr(0, slash + 1);
        }
        for (const zip::Entry& entry : entries) {
            if (entry.method == zip::kDeflated) {
                deflated_.push_back(entry);
            }
        }
    } catch (const Error& e) {
        throw Error(e.status(), std::string("Manifest ") + e.what());
    }
}

// Defined here because the header only declares PyTorchStreamReader, and unique_ptr needs the
// complete type to delete it.
Archive::~Archive() = default;

std::vector<std::string> Archive::record_names() {
    try {
        return reader_->getAllRecords();
    } catch (const c10::Error&) {
        fail(TIMBRE_ERROR_FORMAT, "Manifest %s: the list of its records is damaged", path_.c_str());
    }
}

Record Archive::read(const std::string& name, const std::string& entry, uint64_t limit) {
    const std::string of_entry = entry.empty() ? "" : " (of entry '" + entry + "')";
    // Callers pass names without the top folder, while the directory's entries carry it.
    const auto deflated = std::find_if(deflated_.begin(), deflated_.end(),
                                       [&](const zip::Entry& e) { return e.name == folder_ + name; });
    if (deflated != deflated_.end()) {
        try {
            // Must come before the allocation, whose size is the one the directory states.
            zip::require_inflatable(*file_, *deflated, limit);
            at::DataPtr data = c10::GetCPUAllocator()->allocate(static_cast<size_t>(deflated->size));
            zip::inflate_entry(*file_, *deflated, static_cast<uint8_t*>(data.get()), limit);
            return Record{std::move(data), static_cast<size_t>(deflated->size)};
        } catch (const Error& e) {
            throw Error(e.status(), std::string("Manifest ") + e.what() + of_entry);
        }
    }
    try {
        // Asked first so that an absent record is reported as missing and not as damaged.
        if (!reader_->hasRecord(name)) {
            fail(TIMBRE_ERROR_FORMAT, "Manifest %s holds no record %s%s", path_.c_str(), name.c_str(), of_entry.c_str());
        }
        auto [data, size] = reader_->getRecord(name);
        return Record{std::move(data), size};
    } catch (const c10::Error&) {
        fail(TIMBRE_ERROR_FORMAT, "Manifest %s: record %s%s is damaged", path_.c_str(), name.c_str(), of_entry.c_str());
    }
}

} // namespace timbre::manifest
