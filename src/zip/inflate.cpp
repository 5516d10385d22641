/*
 * Turns one deflated zip entry into exactly the number of bytes its directory entry states, or
 * throws. inflate_entry first holds the stated size against the caller's limit, then lets an
 * Inflater pull compressed blocks through a callback and write straight into the caller's buffer,
 * and last checks the checksum over the result. On a failure partway, `out` may already be partly
 * written.
 */
#include "zip/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/status.h"
#include "zip/checksum.h"
#include "zip/malformed.h"

namespace timbre::zip {
namespace {

// Compressed bytes read from the file per step.
constexpr size_t kBlockBytes = size_t{1} << 16;

// Holds one zlib stream, good for a single run: nothing resets it afterwards.
class Inflater {
public:
    Inflater(const std::string& path, const std::string& entry) : path_(path), entry_(entry) {
        // Negative window bits tell zlib to expect no zlib header or trailer. When the constructor
        // throws, the destructor does not run, so inflateEnd sees only a stream that was set up.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) { // raw deflate, as zip stores it
            fail(TIMBRE_ERROR_OUT_OF_MEMORY, "%s: no memory to inflate entry %s", path_.c_str(), entry_.c_str());
        }
    }
    ~Inflater() { inflateEnd(&stream_); }
    // zlib's state points back to its z_stream, and a copy would end that state twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates into `out` (`size` bytes) from the blocks `next` gives (an
    // empty block: no more input).
    void run(uint8_t* out, uint64_t size, const std::function<std::pair<const uint8_t*, size_t>()>& next) {
        uint64_t produced = 0;
        uint8_t beyond = 0; // one byte of room past the stated size shows data that inflates further
        for (;;) {
            if (stream_.avail_in == 0) {
                const auto [bytes, count] = next();
                if (count == 0) {
                    malformed(path_, "entry %s is damaged: its deflated data ends after %llu of the %llu bytes it states",
                              entry_.c_str(), static_cast<unsigned long long>(produced),
                              static_cast<unsigned long long>(size));
                }
                stream_.next_in = const_cast<Bytef*>(bytes);
                stream_.avail_in = static_cast<uInt>(count);
            }
            // avail_out is 32 bits wide, so room is capped at 2^30: a remainder of exactly 4 GiB
            // would otherwise be cast to 0. Once full, or from the start for an entry of size 0,
            // output goes to `beyond`, so `out` is not written past `size`.
            const bool full = produced == size;
            const uint64_t room = full ? 1 : std::min<uint64_t>(size - produced, 1u << 30);
            stream_.next_out = full ? &beyond : out + produced;
            stream_.avail_out = static_cast<uInt>(room);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const uint64_t made = room - stream_.avail_out;
            if (full && made > 0) {
                malformed(path_, "entry %s is damaged: its deflated data inflates to more than the %llu bytes it states",
                          entry_.c_str(), static_cast<unsigned long long>(size));
            }
            produced += full ? 0 : made;
            if (result == Z_STREAM_END) {
                if (produced != size) {
                    malformed(path_, "entry %s is damaged: its deflated data inflates to %llu bytes, not the %llu it states",
                              entry_.c_str(), static_cast<unsigned long long>(produced),
                              static_cast<unsigned long long>(size));
                }
                return;
            }
            if (result == Z_MEM_ERROR) {
                fail(TIMBRE_ERROR_OUT_OF_MEMORY, "%s: no memory to inflate entry %s", path_.c_str(), entry_.c_str());
            }
            // Z_BUF_ERROR only means that no progress was possible with these buffers; the loop
            // goes on with more input or room.
            if (result != Z_OK && result != Z_BUF_ERROR) {
                malformed(path_, "entry %s is damaged: its deflated data does not inflate (%s)", entry_.c_str(),
                          stream_.msg != nullptr ? stream_.msg : "not deflate data");
            }
        }
    }

private:
    std::string path_;
    std::string entry_;
    z_stream stream_{};
};

} // namespace

void require_inflatable(const InputFile& file, const Entry& entry, uint64_t limit) {
    if (entry.size > limit) {
        malformed(file.path(), "entry %s states that it inflates to %llu bytes, more than the %llu this reader inflates",
                  entry.name.c_str(), static_cast<unsigned long long>(entry.size),
                  static_cast<unsigned long long>(limit));
    }
}

void inflate_entry(const InputFile& file, const Entry& entry, uint8_t* out, uint64_t limit) {
    require_inflatable(file, entry, limit);
    std::vector<uint8_t> block;
    uint64_t offset = entry.data_offset;
    const uint64_t end = entry.data_offset + entry.compressed_size;
    Inflater(file.path(), entry.name).run(out, entry.size, [&]() -> std::pair<const uint8_t*, size_t> {
        // 150000 compressed bytes come as 65536, 65536 and 18928, then as an empty block. `block`
        // can be reused because run asks again only once avail_in is 0.
        const auto count = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, end - offset));
        block.resize(count);
        file.read(offset, block.data(), count);
        offset += count;
        return {block.data(), count};
    });
    check_checksum(file.path(), entry, out, static_cast<size_t>(entry.size));
}

} // namespace timbre::zip
