#include "torchscript/archive_check.h"

#include <memory>
#include <set>
#include <vector>

#include <c10/util/Exception.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/mobile/file_format.h>

#include "base/status.h"
#include "zip/checksum.h"
#include "zip/directory.h"
#include "zip/input_file.h"

namespace timbre {
namespace {

// The archive's top folder (that of its first entry), with its slash.
std::string top_folder(const std::string& path, const std::vector<zip::Entry>& entries) {
    if (entries.empty()) {
        fail(TIMBRE_ERROR_FORMAT, "%s: not a TorchScript archive: the zip archive holds no entries", path.c_str());
    }
    const std::string& first = entries.front().name;
    const std::size_t slash = first.find('/');
    if (slash == std::string::npos || slash == 0) {
        fail(TIMBRE_ERROR_FORMAT, "%s: not a TorchScript archive: its first entry %s is not inside a folder",
             path.c_str(), first.c_str());
    }
    return first.substr(0, slash + 1);
}

// The records the loader always reads.
void check_required_records(const std::string& path, const std::vector<zip::Entry>& entries,
                            const std::string& folder) {
    std::set<std::string> names;
    for (const zip::Entry& entry : entries) {
        names.insert(entry.name);
    }
    for (const char* record : {"data.pkl", "constants.pkl"}) {
        if (names.count(folder + record) == 0) {
            fail(TIMBRE_ERROR_FORMAT, "%s: not a TorchScript archive: it holds no %s%s", path.c_str(), folder.c_str(),
                 record);
        }
    }
    if (names.count(folder + "version") == 0 && names.count(folder + ".data/version") == 0) {
        fail(TIMBRE_ERROR_FORMAT, "%s: not a TorchScript archive: it holds no %sversion", path.c_str(),
             folder.c_str());
    }
}

// Every stored entry is checked against its checksum as it lies in the file.
// Deflated ones (the framework deflates its code records) are inflated by the
// archive reader, whose stated sizes the zip reader has bounded by the file;
// those outside the top folder are never read by the loader.
void check_checksums(const zip::InputFile& file, const std::vector<zip::Entry>& entries,
                     const std::string& folder) {
    std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader;
    for (const zip::Entry& entry : entries) {
        if (entry.method == zip::kStored) {
            zip::check_stored_checksum(file, entry);
            continue;
        }
        if (entry.name.compare(0, folder.size(), folder) != 0) {
            continue;
        }
        try {
            if (!reader) {
                reader = std::make_unique<caffe2::serialize::PyTorchStreamReader>(file.path());
            }
            const auto [data, size] = reader->getRecord(entry.name.substr(folder.size()));
            zip::check_checksum(file.path(), entry, static_cast<const uint8_t*>(data.get()), size);
        } catch (const c10::Error& e) {
            fail(TIMBRE_ERROR_FORMAT, "%s: entry %s cannot be inflated: %s", file.path().c_str(), entry.name.c_str(),
                 e.what_without_backtrace());
        }
    }
}

} // namespace

bool check_torchscript_archive(const std::string& path) {
    const zip::InputFile file(path);
    // The loader tells its formats apart by their first bytes.
    switch (torch::jit::getFileFormat(path)) {
    case torch::jit::FileFormat::ZipFileFormat:
        break;
    case torch::jit::FileFormat::FlatbufferFileFormat:
        fail(TIMBRE_ERROR_UNSUPPORTED, "%s: flatbuffer model files are not supported", path.c_str());
    default:
        return false;
    }
    const std::vector<zip::Entry> entries = zip::read_directory(file);
    const std::string folder = top_folder(path, entries);
    check_required_records(path, entries, folder);
    check_checksums(file, entries, folder);
    return true;
}

} // namespace timbre
