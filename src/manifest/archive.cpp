/*
 * Opens a weights archive and reads its records, turning the library's exceptions into failures
 * that name the file. The constructor tries the path with plain system calls before
 * PyTorchStreamReader sees it, which separates an I/O failure from a readable file of the wrong
 * format.
 */
#include "manifest/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <caffe2/serialize/inline_container.h>

#include "base/status.h"

namespace timbre::manifest {
namespace {

// The archive reader's own failures name its internals; the caller gets the
// file's failure in its own terms first.
void require_readable_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: %s", path.c_str(), std::strerror(errno));
    }
    struct stat status {};
    // Opening a directory read-only succeeds, so it needs its own test, and EISDIR is supplied
    // because no call has set errno. If fstat fails, the decision is left to the archive reader.
    const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(fd);
    if (directory) {
        fail(TIMBRE_ERROR_IO, "Cannot open manifest %s: %s", path.c_str(), std::strerror(EISDIR));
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

Record Archive::read(const std::string& name, const std::string& entry) {
    // For entry 'enc.weight' a message reads "holds no record data/3 (of entry 'enc.weight')".
    const std::string of_entry = entry.empty() ? "" : " (of entry '" + entry + "')";
    try {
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
