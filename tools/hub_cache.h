// One repository's part of the hub cache, laid out as the hub's own client
// lays it out so that both share one copy of each file:
//   CACHE/models--ORG--NAME/blobs/ETAG              the file's bytes, named by its hash
//   CACHE/models--ORG--NAME/blobs/ETAG.incomplete   a transfer under way or cut
//   CACHE/models--ORG--NAME/snapshots/COMMIT/FILE   a relative link to its blob
//   CACHE/models--ORG--NAME/refs/REVISION           the commit a branch or tag named
//   CACHE/.locks/models--ORG--NAME/ETAG.lock        held while a blob is written
#pragma once

#include <string>

namespace timbre::cli {

// 40 lowercase hexadecimal digits: a revision that is a commit itself.
bool is_commit_hash(const std::string& revision);

// "" when `repository` (ORG/NAME, or NAME alone), `revision` and `file` are
// names the cache can hold: plain characters, no empty, "." or ".." parts,
// nothing absolute; else what is wrong with them.
std::string hub_name_problem(const std::string& repository, const std::string& revision, const std::string& file);

class HubRepositoryCache {
public:
    HubRepositoryCache(const std::string& cache, const std::string& repository);

    const std::string& cache() const { return cache_; }
    std::string blob(const std::string& etag) const;
    std::string incomplete_blob(const std::string& etag) const;
    std::string lock(const std::string& etag) const;
    std::string snapshot(const std::string& commit) const;
    std::string snapshot_file(const std::string& commit, const std::string& file) const;

    // The commit `revision` stands for: itself when it is one, else what
    // refs/REVISION holds; "" when the cache does not know it.
    std::string commit_of(const std::string& revision) const;

    // Makes the folders a download writes to (and the cache's CACHEDIR.TAG);
    // false with `error` set when the cache cannot be written.
    bool prepare(const std::string& commit, const std::string& etag, std::string& error) const;
    // Records that `revision` is `commit` (nothing for a commit itself),
    // replacing the ref atomically.
    bool record_ref(const std::string& revision, const std::string& commit, std::string& error) const;
    // Points snapshots/COMMIT/FILE at blobs/ETAG with a relative link.
    bool link_snapshot(const std::string& commit, const std::string& file, const std::string& etag,
                       std::string& error) const;

private:
    std::string cache_;
    std::string folder_name_; // models--ORG--NAME
    std::string folder_;
};

} // namespace timbre::cli
