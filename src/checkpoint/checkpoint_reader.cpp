/*
 * Opens a saved checkpoint, tells a zip archive from a legacy pickle stream by its first four
 * bytes, and turns either into the same two results: an object graph and a map from storage key to
 * the byte range holding its numbers. Unpickling fills a StorageTable with what the graph claims
 * about its storages, and those claims are checked against the file before a range is recorded.
 * Numbers are read later: copy_into finds the storage, checks that the tensor lies inside it,
 * loads the bytes through a one-storage cache and copies them with conversion. After construction
 * only that cache changes, under its mutex.
 */
#include "checkpoint/checkpoint_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <c10/core/CPUAllocator.h>
#include <caffe2/serialize/versions.h>

#include "base/sizes_text.h"
#include "base/status.h"
#include "checkpoint/byte_source.h"
#include "checkpoint/unpickler.h"
#include "zip/checksum.h"
#include "zip/directory.h"
#include "zip/input_file.h"

namespace timbre::checkpoint {

namespace {

// The first pickle of a legacy file: the int 0x1950a86a20f9469cfc6c.
constexpr uint8_t kLegacyMagic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
constexpr int64_t kLegacyProtocolVersion = 1001;

// Where a storage's bytes are in the file.
struct StoredStorage {
    StorageInfo info;
    // Points at the first number, which in a legacy file is past the 8-byte count.
    uint64_t offset = 0;
    // Covers the elements the pickle declares; the file may hold more for the same storage.
    uint64_t bytes = 0; // numel * element size
};

// The records of an archive's top folder, by their names inside it.
using Records = std::unordered_map<std::string, zip::Entry>;

} // namespace

struct Checkpoint::Impl {
    std::string path;
    std::unique_ptr<zip::InputFile> file;
    bool legacy = false;
    Value::Ptr root;
    std::unordered_map<std::string, StoredStorage> storages;

    // Guards the key and the data below as a pair, and is also held while a tensor is copied out
    // of that data.
    mutable std::mutex cache_mutex;
    mutable std::string cached_key;
    mutable at::DataPtr cached_data;

    // The text is appended as it stands, with no format expansion, so a storage key with a percent
    // sign in it is printed unchanged.
    [[noreturn]] void fail(TimbreStatus status, const std::string& what) const {
        throw Error(status, path + ": " + what);
    }

    void read_zip();
    std::vector<uint8_t> record_bytes(const zip::Entry& record) const;
    void check_version_record(const Records& records) const;
    void read_legacy();
    void add_storages(const StorageTable& table, const Records* records, const std::string& folder);
    const StoredStorage& storage_of(const TensorRecord& tensor) const;
    const void* storage_bytes(const StoredStorage& storage) const;
};

// Every record is stored, so its bytes are read where the zip reader found
// them, without the framework's archive reader.
void Checkpoint::Impl::read_zip() {
    const std::vector<zip::Entry> entries = zip::read_directory(*file);
    if (entries.empty()) {
        fail(TIMBRE_ERROR_FORMAT, "not a checkpoint archive (the zip archive holds no entries)");
    }
    // The folder's name is not fixed, so the first entry decides it: "model/data.pkl" gives
    // "model/". The slash is kept in the prefix so that "model2/data.pkl" does not match.
    const std::string& first = entries.front().name;
    const size_t slash = first.find('/');
    if (slash == std::string::npos || slash == 0) {
        fail(TIMBRE_ERROR_FORMAT, "not a checkpoint archive (records are not inside one top folder)");
    }
    const std::string folder = first.substr(0, slash + 1);
    Records records;
    for (const zip::Entry& entry : entries) {
        // Tested before the folder filter, so a compressed entry outside the top folder also
        // refuses the archive.
        if (entry.method != zip::kStored) {
            fail(TIMBRE_ERROR_UNSUPPORTED, "record " + entry.name + " is compressed (only stored records are read)");
        }
        // Entries elsewhere are skipped, and emplace keeps the first of two entries with the same
        // name.
        if (entry.name.compare(0, folder.size(), folder) == 0) {
            records.emplace(entry.name.substr(folder.size()), entry);
        }
    }
    auto pickle = records.find("data.pkl");
    if (pickle == records.end()) {
        fail(TIMBRE_ERROR_FORMAT, "not a checkpoint archive (no data.pkl record)");
    }
    // Comes before unpickling, so an archive of an unknown version is reported as unsupported
    // rather than as a damaged pickle.
    check_version_record(records);
    // The record is optional: without it, or with any text but exactly "big", reading goes on as
    // little-endian.
    if (auto order = records.find("byteorder"); order != records.end()) {
        const std::vector<uint8_t> bytes = record_bytes(order->second);
        if (std::string(bytes.begin(), bytes.end()) == "big") {
            fail(TIMBRE_ERROR_UNSUPPORTED, "big-endian checkpoints are not supported");
        }
    }
    // MemorySource keeps only a pointer, so these bytes must outlive the unpickle call.
    const std::vector<uint8_t> data = record_bytes(pickle->second);
    MemorySource source(data.data(), data.size());
    StorageTable table;
    root = unpickle(source, path + " (data.pkl)", &table);
    add_storages(table, &records, folder);
}

// A small record's bytes, checked against its checksum (storages, read as
// tensors are asked for, are not: that would read every byte twice).
std::vector<uint8_t> Checkpoint::Impl::record_bytes(const zip::Entry& record) const {
    std::vector<uint8_t> bytes = file->read(record.data_offset, static_cast<size_t>(record.size));
    zip::check_checksum(path, record, bytes.data(), bytes.size());
    return bytes;
}

// Looks for ".data/version" first and falls back to "version"; an archive with neither is refused.
void Checkpoint::Impl::check_version_record(const Records& records) const {
    constexpr uint64_t kMaxVersionBytes = 32;
    auto record = records.find(".data/version");
    if (record == records.end()) {
        record = records.find("version");
    }
    if (record == records.end()) {
        fail(TIMBRE_ERROR_FORMAT, "not a checkpoint archive (no version record)");
    }
    // Tested before the read, so a damaged size cannot ask for a huge buffer.
    if (record->second.size > kMaxVersionBytes) {
        fail(TIMBRE_ERROR_FORMAT, "archive version record is " + std::to_string(record->second.size) +
                                      " bytes long, more than a version number takes");
    }
    const std::vector<uint8_t> bytes = record_bytes(record->second);
    uint64_t version = 0;
    size_t digits = 0;
    // For the text "3\n" this stops with version 3 and digits 1, leaving the newline to the
    // whitespace test below. Clamping at each digit keeps a 32-digit text from wrapping round to a
    // supported number.
    for (; digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9'; ++digits) {
        // Saturates: any value past the newest supported one is too new.
        version = std::min<uint64_t>(version * 10 + (bytes[digits] - '0'),
                                     caffe2::serialize::kMaxSupportedFileFormatVersion + 1);
    }
    const bool only_space_after =
        std::all_of(bytes.begin() + digits, bytes.end(), [](uint8_t c) { return std::isspace(c); });
    if (digits == 0 || !only_space_after) {
        fail(TIMBRE_ERROR_FORMAT, "archive version record is not a number");
    }
    if (version < caffe2::serialize::kMinSupportedFileFormatVersion ||
        version > caffe2::serialize::kMaxSupportedFileFormatVersion) {
        // Quotes the digits as written, because version itself may have been clamped.
        fail(TIMBRE_ERROR_UNSUPPORTED, "unsupported archive version " +
                                           std::string(bytes.begin(), bytes.begin() + digits) + " (this reader reads " +
                                           std::to_string(caffe2::serialize::kMinSupportedFileFormatVersion) + " to " +
                                           std::to_string(caffe2::serialize::kMaxSupportedFileFormatVersion) + ")");
    }
}

// A legacy file is five pickles back to back (magic number, protocol, system info, object graph,
// storage keys), then the raw storages. They share one source, so the calls must stay in this
// order: each pickle starts where the one before it stopped, and the position after the last is
// where the storages begin.
void Checkpoint::Impl::read_legacy() {
    const uint64_t size = file->size();
    FileSource source(*file, 0, size);
    const Value::Ptr magic = unpickle(source, path + " (magic number)", nullptr);
    // The magic number takes ten bytes and does not fit Value's int64_t, so it is matched as an
    // Opaque "builtins.int" whose one argument holds the raw bytes. The kind and item count are
    // tested first, which makes items[0] valid to read.
    const bool magic_matches = magic->is(Value::Kind::Opaque) && magic->text == "builtins.int" &&
                               magic->items.size() == 1 &&
                               magic->items[0]->text == std::string(reinterpret_cast<const char*>(kLegacyMagic),
                                                                    sizeof kLegacyMagic);
    if (!magic_matches) {
        fail(TIMBRE_ERROR_FORMAT, "not a checkpoint (a pickle file without the legacy magic number)");
    }
    const Value::Ptr protocol = unpickle(source, path + " (protocol version)", nullptr);
    if (!protocol->is(Value::Kind::Int) || protocol->integer != kLegacyProtocolVersion) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "unsupported legacy protocol version");
    }
    const Value::Ptr sys_info = unpickle(source, path + " (system info)", nullptr);
    const Value* little_endian = sys_info->find("little_endian");
    // Only an explicit false is refused; a missing entry, or one that is not a Bool, is let
    // through.
    if (little_endian && little_endian->is(Value::Kind::Bool) && !little_endian->boolean) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "big-endian checkpoints are not supported");
    }
    StorageTable table;
    root = unpickle(source, path, &table);
    const Value::Ptr keys = unpickle(source, path + " (storage keys)", nullptr);
    if (!keys->is(Value::Kind::List)) {
        fail(TIMBRE_ERROR_FORMAT, "legacy storage key list is a " + std::string(keys->kind_name()) + ", not a list");
    }
    // Each storage: an 8-byte little-endian element count, then its bytes.
    uint64_t at = source.position();
    for (const auto& key : keys->items) {
        if (!key->is(Value::Kind::String)) {
            fail(TIMBRE_ERROR_FORMAT, "legacy storage key is a " + std::string(key->kind_name()) + ", not a string");
        }
        // An unknown key cannot be skipped: without its element type the length of its data, and
        // so the start of the next storage, is unknown.
        const StorageInfo* info = table.find(key->text);
        if (!info) {
            fail(TIMBRE_ERROR_FORMAT,
                 "legacy storage '" + key->text + "' is not used by any tensor this reader understands");
        }
        // The subtraction cannot wrap: at starts inside the file and moves on only by lengths
        // already checked against what is left.
        if (size - at < 8) {
            fail(TIMBRE_ERROR_FORMAT, "legacy storage '" + key->text + "' is truncated (no element count at byte " +
                                          std::to_string(at) + ")");
        }
        uint8_t count_bytes[8];
        file->read(at, count_bytes, 8);
        int64_t count = 0;
        std::memcpy(&count, count_bytes, 8);
        const uint64_t element = c10::elementSize(info->dtype);
        uint64_t bytes = 0;
        // The sign is tested before the cast to unsigned and the product before it is compared.
        // With at = 1000 and 500 float32 elements, bytes is 2000, the data starts at 1008 and the
        // next count is read at 3008.
        if (count < 0 || __builtin_mul_overflow(static_cast<uint64_t>(count), element, &bytes) ||
            bytes > size - at - 8) {
            fail(TIMBRE_ERROR_FORMAT, "legacy storage '" + key->text + "' is truncated (" + std::to_string(count) +
                                          " elements at byte " + std::to_string(at + 8) + " in a file of " +
                                          std::to_string(size) + " bytes)");
        }
        if (count < info->numel) {
            fail(TIMBRE_ERROR_FORMAT, "legacy storage '" + key->text + "' holds " + std::to_string(count) +
                                          " elements, fewer than its " + std::to_string(info->numel));
        }
        if (storages.count(key->text)) {
            fail(TIMBRE_ERROR_FORMAT, "legacy storage '" + key->text + "' is stored twice");
        }
        // The recorded length follows the pickle's element count, while the step to the next
        // storage below must follow the file's own, which may be larger.
        storages.emplace(key->text, StoredStorage{*info, at + 8, static_cast<uint64_t>(info->numel) * element});
        at += 8 + bytes;
    }
    add_storages(table, nullptr, "");
}

// With records (zip) it finds each storage's record and adds its range. With records null (legacy)
// the ranges were added by the caller, and this only catches storages the pickle uses but the key
// list left out.
void Checkpoint::Impl::add_storages(const StorageTable& table, const Records* records, const std::string& folder) {
    for (const StorageInfo& info : table.all()) {
        if (!records) {
            if (!storages.count(info.key)) {
                fail(TIMBRE_ERROR_FORMAT, "storage '" + info.key + "' has no data in the file");
            }
            continue;
        }
        const std::string name = "data/" + info.key;
        auto record = records->find(name);
        if (record == records->end()) {
            fail(TIMBRE_ERROR_FORMAT, "storage '" + info.key + "' has no record " + folder + name);
        }
        const uint64_t element = c10::elementSize(info.dtype);
        uint64_t needed = 0;
        // A longer record is accepted and only its first needed bytes are used: 10 float32
        // elements need 40 bytes, so 64 pass and 36 fail.
        if (__builtin_mul_overflow(static_cast<uint64_t>(info.numel), element, &needed) ||
            record->second.size < needed) {
            fail(TIMBRE_ERROR_FORMAT, "storage '" + info.key + "' record holds " +
                                          std::to_string(record->second.size) + " bytes, fewer than its " +
                                          std::to_string(info.numel) + " elements of " + c10::toString(info.dtype) +
                                          " need");
        }
        storages.emplace(info.key, StoredStorage{info, record->second.data_offset, needed});
    }
}

// The reference stays valid for the Checkpoint's lifetime, since storages is not changed after
// construction. The extent check here is what allows copy_into to build a strided view without
// checking again.
const StoredStorage& Checkpoint::Impl::storage_of(const TensorRecord& tensor) const {
    auto it = storages.find(tensor.storage_key);
    if (it == storages.end()) {
        fail(TIMBRE_ERROR_FORMAT, "no storage '" + tensor.storage_key + "'");
    }
    if (it->second.info.dtype != tensor.dtype) {
        fail(TIMBRE_ERROR_FORMAT, "storage '" + tensor.storage_key + "' holds " +
                                      c10::toString(it->second.info.dtype) + ", not " + c10::toString(tensor.dtype));
    }
    check_tensor_extent(tensor, it->second.info.numel, path);
    return it->second;
}

// Called with cache_mutex held. One storage stays loaded: tensors of one
// storage usually come one after another.
const void* Checkpoint::Impl::storage_bytes(const StoredStorage& storage) const {
    // The key alone is not enough: before the first load, or after a failed one, there is no data
    // to return.
    if (cached_key == storage.info.key && cached_data) {
        return cached_data.get();
    }
    // Dropped before the new allocation, so two storages are not held at once. The new key and
    // data are set only after the read succeeds; if it throws, the cache is left empty instead of
    // pairing a key with the wrong bytes.
    cached_data = at::DataPtr();
    cached_key.clear();
    at::DataPtr data = c10::GetCPUAllocator()->allocate(storage.bytes);
    file->read(storage.offset, static_cast<uint8_t*>(data.get()), storage.bytes);
    cached_data = std::move(data);
    cached_key = storage.info.key;
    return cached_data.get();
}

Checkpoint::Checkpoint(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->file = std::make_unique<zip::InputFile>(path);
    uint8_t head[4] = {};
    const bool has_head = impl_->file->size() >= 4;
    if (has_head) {
        impl_->file->read(0, head, 4);
    }
    // The second signature is that of an archive without entries; it goes to read_zip as well,
    // which gives the more exact message. The 0x80 tested next is the opcode that opens a pickle
    // of protocol 2 or later.
    if (has_head && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
        impl_->read_zip();
    } else if (has_head && head[0] == 0x80) {
        impl_->legacy = true;
        impl_->read_legacy();
    } else {
        impl_->fail(TIMBRE_ERROR_FORMAT, "not a checkpoint (neither a zip archive nor a legacy pickle file)");
    }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Checkpoint::~Checkpoint() = default;

const Value& Checkpoint::root() const { return *impl_->root; }
uint64_t Checkpoint::file_size() const { return impl_->file->size(); }
const std::string& Checkpoint::path() const { return impl_->path; }
bool Checkpoint::is_legacy_format() const { return impl_->legacy; }

void Checkpoint::copy_into(const TensorRecord& tensor, at::Tensor& destination) const {
    const Impl& impl = *impl_;
    if (!destination.defined() ||
        (destination.scalar_type() != at::kFloat && destination.scalar_type() != at::kBFloat16) ||
        !destination.device().is_cpu() || !destination.is_contiguous()) {
        impl.fail(TIMBRE_ERROR_INTERNAL, "tensor on storage '" + tensor.storage_key +
                                             "' needs a contiguous float32 or bfloat16 CPU destination");
    }
    // Sizes must match exactly, since copy_ would otherwise broadcast a smaller source without
    // complaint.
    if (destination.sizes() != at::IntArrayRef(tensor.sizes)) {
        impl.fail(TIMBRE_ERROR_INTERNAL, "tensor on storage '" + tensor.storage_key + "' has sizes " +
                                             sizes_text(tensor.sizes) + ", the destination " +
                                             sizes_text(destination.sizes()));
    }
    // Converting to a real type would drop the imaginary parts.
    if (c10::isComplexType(tensor.dtype)) {
        impl.fail(TIMBRE_ERROR_UNSUPPORTED, "tensor on storage '" + tensor.storage_key + "' is complex");
    }
    const StoredStorage& storage = impl.storage_of(tensor);
    // Placed after storage_of, so an empty tensor's description is still checked, but nothing is
    // read for it.
    if (tensor.numel() == 0) {
        return;
    }
    // Held until the copy ends: source aliases the cached buffer, which another thread's call
    // could otherwise free by loading a different storage.
    std::lock_guard<std::mutex> lock(impl.cache_mutex);
    void* bytes = const_cast<void*>(impl.storage_bytes(storage));
    // The blob spans the whole storage and the strides pick the tensor out of it: sizes {2, 3},
    // strides {3, 1} and offset 6 select elements 6 to 11.
    const at::Tensor source = at::from_blob(bytes, {storage.info.numel}, at::TensorOptions().dtype(storage.info.dtype))
                                  .as_strided(tensor.sizes, tensor.strides, tensor.storage_offset);
    // Lets the destination be a parameter that requires grad, which autograd would otherwise
    // refuse to overwrite in place.
    at::NoGradGuard no_grad;
    destination.copy_(source);
}

at::Tensor Checkpoint::load_float(const TensorRecord& tensor) const {
    // The extent check first, so the destination never exceeds the storage.
    impl_->storage_of(tensor);
    // Left uninitialised, as copy_into either fills it completely or throws.
    at::Tensor out = at::empty(tensor.sizes, at::TensorOptions().dtype(at::kFloat));
    copy_into(tensor, out);
    return out;
}

} // namespace timbre::checkpoint
