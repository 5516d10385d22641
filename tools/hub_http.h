// The two requests the hub client makes, through libcurl: a file's
// description (HEAD of its resolve address) and its bytes from an offset on.
#pragma once

#include <cstdint>
#include <string>

#include "hub_settings.h"
#include "transfer_progress.h"

namespace timbre::cli {

struct HubFileDescription {
    long status = 0;      // of the last answer
    std::string commit;   // X-Repo-Commit
    std::string etag;     // X-Linked-Etag, else ETag, without its quotes or W/
    int64_t size = -1;    // X-Linked-Size, else the Content-Length of a 200
    std::string location; // where the bytes are: a redirect's target, else the address itself
};

// Asks the hub about `url`, following its relative redirects (a renamed
// repository) but not those to the file store. False with `error` set when
// no answer came (no network, no such host, a timeout).
bool describe_hub_file(const HubSettings& settings, const std::string& url, HubFileDescription& description,
                       std::string& error);

enum class TransferEnd {
    done,         // the answer's body is all in the file
    http_error,   // `status` is not 200 or 206
    cut,          // the connection failed or stalled: what came is kept, the caller may resume
    write_failed, // the file could not take the bytes (disk full): `error` says so
};

// Appends the bytes of `url` from `offset` on to the file open at `fd` (for
// appending), asking for a range when `offset` is not 0; a server that
// answers with the whole file instead empties the file first. The token goes
// only to the hub itself, never to where it redirects. `size` is the file's
// size when the call ends.
TransferEnd fetch_hub_bytes(const HubSettings& settings, const std::string& url, int fd, int64_t offset,
                            TransferProgress& progress, long& status, int64_t& size, std::string& error);

} // namespace timbre::cli
