// Whether a downloaded file is the one the hub described: its ETag is the
// SHA-256 of the bytes for a large (LFS) file, or the Git blob hash (SHA-1,
// or SHA-256 in a SHA-256 repository) of a small one.
#pragma once

#include <string>

namespace timbre::cli {

enum class EtagCheck {
    matches,
    differs,   // `found` holds the file's hash
    uncheckable, // the ETag is no hash of either kind: only the size vouches for the file
    unreadable,  // `found` holds why
};

EtagCheck check_etag(const std::string& path, const std::string& etag, std::string& found);

} // namespace timbre::cli
