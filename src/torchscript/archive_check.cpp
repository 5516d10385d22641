#include "torchscript/archive_check.h"

#include <set>
#include <vector>

#include <torch/csrc/jit/mobile/file_format.h>

#include "base/status.h"
#include "zip/checksum.h"
#include "zip/directory.h"
#include "zip/inflate.h"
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

// The most bytes one deflated record (the framework deflates its code) may
// inflate to: code of a few megabytes at most.
constexpr uint64_t kMaxCodeRecordBytes = uint64_t{64} << 20;

// Every stored entry is checked against its checksum as it lies in the file;
// every deflated one in the top folder (the loader reads no other) is
// inflated here under a limit and checked, before the framework's reader,
// which reserves whatever size the directory states, inflates it again.
void check_checksums(const zip::InputFile& file, const std::vector<zip::Entry>& entries,
                     const std::string& folder) {
    for (const zip::Entry& entry : entries) {
        if (entry.method == zip::kStored) {
            zip::check_stored_checksum(file, entry);
            continue;
        }
        if (entry.name.compare(0, folder.size(), folder) != 0) {
            continue;
        }
        zip::require_inflatable(file, entry, kMaxCodeRecordBytes);
        std::vector<uint8_t> inflated(static_cast<size_t>(entry.size));
        zip::inflate_entry(file, entry, inflated.data(), kMaxCodeRecordBytes);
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
