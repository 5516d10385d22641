/*
 * Puts one file of a repository into the shared cache and returns its path there, trying the
 * cheapest source first: the cache itself, then the hub's description, then the bytes. The
 * description supplies the commit and hash that name the cache paths, and the size that bounds the
 * transfer. Bytes are appended to the .incomplete file, checked, and only then renamed into
 * blobs/. Order matters: the lock is taken before the blob is looked for, and the snapshot link is
 * made last, so it is not created before its blob is in place.
 */
#include "hub_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "command.h"
#include "etag_check.h"
#include "hub_cache.h"
#include "hub_http.h"
#include "transfer_progress.h"

namespace timbre::cli {
namespace {

// Cut transfers resumed in a row before giving up, as long as none moves a byte.
constexpr int kStalledAttempts = 5;

// Closes its descriptor when the scope ends, so every early return below releases the file, and
// the lock taken through one goes with it. Copying is deleted because two owners would close the
// same number twice, by then perhaps another file's.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Any stat failure counts as absent, a dangling snapshot link included.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0; // through the snapshot's link: the blob is there
}

// "'config.json' of facebook/wav2vec2-base-960h" for every message.
std::string described(const HubFile& file) { return "'" + file.name + "' of " + file.repository; }

// A branch such as refs/pr/1 is one part of the address.
std::string escaped_revision(const std::string& revision) {
    std::string out;
    for (char c : revision) {
        // refs/pr/1 becomes refs%2Fpr%2F1; left as they are, the slashes would run on into the
        // file's own path.
        out += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return out;
}

// An ETag names a file in blobs/: it must not reach outside it.
bool usable_etag(const std::string& etag) {
    // Dots are in the accepted set, so "." and ".." need their own tests; a slash is not, so the
    // ETag stays a single path part.
    return !etag.empty() && etag.size() <= 128 && etag != "." && etag != ".." &&
           etag.find_first_not_of("0123456789abcdefABCDEF-_.") == std::string::npos;
}

HubFetchResult done(const std::string& path, int64_t transferred = 0) {
    return {HubFetch::done, path, "", transferred};
}

HubFetchResult failed(const std::string& error) { return {HubFetch::failed, "", error, 0}; }

// Words the message by status: 404 blames the names, 401 and 403 the access. Only whether a token
// is set shapes the text; the token itself is not printed.
std::string refusal(const HubSettings& settings, const HubFile& file, long status, const std::string& url) {
    const std::string code = "HTTP " + std::to_string(status) + " from " + url;
    if (status == 404) {
        return file.repository + " has no file '" + file.name + "' at revision " + file.revision +
               ", or there is no such repository (" + code + ")";
    }
    if (status == 401 || status == 403) {
        return "access to " + described(file) + " refused (" + code + "): the repository is private, gated or not served by " +
               settings.endpoint + (settings.token.empty() ? "; a token in HF_TOKEN may open it" : " to this HF_TOKEN");
    }
    return "the hub refused " + described(file) + " (" + code + ")";
}

// Brings the bytes of the blob the hub described into blobs/ETAG, through
// blobs/ETAG.incomplete (kept when a transfer is cut, to be resumed).
bool download_blob(const HubSettings& settings, const HubRepositoryCache& cache, const HubFile& file,
                   const HubFileDescription& description, HubFetchResult& result) {
    // The caller must hold the blob's lock: two processes appending to the same .incomplete file
    // would mix their bytes.
    const std::string incomplete = cache.incomplete_blob(description.etag);
    // O_APPEND makes each write land at the current end, which both resuming and starting again
    // after a truncation rely on. A new file has size 0 and so starts at offset 0.
    const Descriptor fd(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        result = failed("cannot write " + incomplete + " for " + described(file) + ": " + std::strerror(errno));
        return false;
    }
    int64_t offset = status.st_size;
    const int64_t expected = description.size;
    // If the truncation fails, offset stays above expected, the loop below is skipped and the size
    // check removes the file.
    if (expected >= 0 && offset > expected && ::ftruncate(fd.get(), 0) == 0) {
        offset = 0; // longer than the file: not a part of this one
    }
    struct statvfs disk {};
    // Only the rest has to fit: with 6 GB of 10 GB already here, 4 GB must be free. The product is
    // taken in double so that a huge block count cannot overflow. An unknown size skips the test.
    if (expected >= 0 && ::fstatvfs(fd.get(), &disk) == 0 &&
        static_cast<double>(expected - offset) > static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize)) {
        result = failed("disk full: " + described(file) + " needs " + byte_count_text(expected - offset) + " more in " +
                        cache.cache() + ", " +
                        byte_count_text(static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize)) +
                        " are free");
        return false;
    }
    if (offset > 0 && !quiet()) {
        std::fprintf(stderr, "timbre: resuming %s at %s of %s\n", described(file).c_str(),
                     byte_count_text(offset).c_str(), byte_count_text(expected).c_str());
    }
    {
        // The enclosing block destroys the progress object before the sync and the hash check
        // start.
        TransferProgress progress(file.name, expected, settings.progress_bars);
        progress.update(offset);
        int stalled = 0;
        // A part that already has the full size, or a file of 0 bytes, needs no request and goes
        // straight to the checks. With an unknown size only a finished answer ends the loop
        // successfully.
        while (expected < 0 || offset < expected) {
            long http_status = 0;
            int64_t size = 0;
            std::string error;
            const TransferEnd end =
                fetch_hub_bytes(settings, description.location, fd.get(), offset, progress, http_status, size, error);
            // A size below the old offset means the server sent the file from its start: going
            // from 500 to 800 adds 300, while a restart cut at 200 adds 200.
            result.transferred += size >= offset ? size - offset : size;
            // Any change in size resets the count, so a poor connection may be cut many times as
            // long as bytes keep moving.
            stalled = size == offset ? stalled + 1 : 0;
            offset = size;
            if (end == TransferEnd::done) {
                break;
            }
            if (end == TransferEnd::http_error) {
                result = failed(refusal(settings, file, http_status, description.location));
                return false;
            }
            if (end == TransferEnd::write_failed) {
                result = failed("cannot write " + incomplete + " for " + described(file) + ": " + error +
                                (error == std::strerror(ENOSPC) ? " (disk full)" : "") +
                                "; run again to resume once there is room");
                return false;
            }
            if (stalled >= kStalledAttempts) {
                result = failed("the transfer of " + described(file) + " from " + description.location + " was cut at " +
                                byte_count_text(offset) + " of " + byte_count_text(expected) + ": " + error +
                                "; run again to resume");
                return false;
            }
        }
    }
    // Synced before the rename, so that a crash cannot leave the final name on data that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) {
        result = failed("cannot write " + incomplete + " for " + described(file) + ": " + std::strerror(errno));
        return false;
    }
    // A part of the wrong length cannot be continued, so it is removed and the next run starts
    // from nothing.
    if (expected >= 0 && offset != expected) {
        std::remove(incomplete.c_str());
        result = failed(described(file) + " came as " + std::to_string(offset) + " bytes where the hub said " +
                        std::to_string(expected) + "; nothing was kept");
        return false;
    }
    std::string found;
    // Hashes the file as read back from disk, so bytes kept from earlier runs are covered too.
    // `found` holds the reason when it is unreadable and the other hash when it differs; only the
    // latter removes the file.
    const EtagCheck check = check_etag(incomplete, description.etag, found);
    if (check == EtagCheck::unreadable) {
        result = failed("cannot read back " + incomplete + ": " + found);
        return false;
    }
    if (check == EtagCheck::differs) {
        std::remove(incomplete.c_str());
        result = failed("the bytes of " + described(file) + " do not match the hub's hash " + description.etag +
                        " (they hash to " + found + "); nothing was kept");
        return false;
    }
    // Both names are in blobs/, so the rename is atomic and other processes see either no blob or
    // the whole one.
    if (std::rename(incomplete.c_str(), cache.blob(description.etag).c_str()) != 0) {
        result = failed("cannot move " + incomplete + " into place: " + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

HubFetchResult fetch_hub_file(const HubSettings& settings, const HubFile& file) {
    // Comes first because these names become parts of cache paths and of the address.
    if (const std::string problem = hub_name_problem(file.repository, file.revision, file.name); !problem.empty()) {
        return failed(problem);
    }
    const HubRepositoryCache cache(settings.cache, file.repository);
    const std::string known = cache.commit_of(file.revision);
    const std::string cached = known.empty() ? "" : cache.snapshot_file(known, file.name);
    const bool in_cache = !cached.empty() && exists(cached);
    if (settings.offline) {
        if (in_cache) {
            return done(cached);
        }
        return {HubFetch::missing, "",
                "HF_HUB_OFFLINE is set and the cache " + settings.cache + " holds no " + described(file) +
                    " at revision " + file.revision + " (fetch it once without HF_HUB_OFFLINE)",
                0};
    }
    if (is_commit_hash(file.revision) && in_cache) {
        return done(cached); // a commit never changes: no need to ask
    }
    const std::string url =
        settings.endpoint + "/" + file.repository + "/resolve/" + escaped_revision(file.revision) + "/" + file.name;
    HubFileDescription description;
    std::string error;
    // A branch or tag may have moved since it was cached, so the hub is asked even when a copy
    // exists; that copy serves only when no answer comes.
    if (!describe_hub_file(settings, url, description, error)) {
        if (in_cache) {
            std::fprintf(stderr, "timbre: cannot reach %s (%s); using the cached %s\n", settings.endpoint.c_str(),
                         error.c_str(), described(file).c_str());
            return done(cached);
        }
        return failed("cannot reach the hub at " + settings.endpoint + " for " + described(file) + ": " + error);
    }
    // A redirect to the file store is a normal answer here, as describe_hub_file does not follow
    // it.
    const bool found = description.status == 200 || (description.status >= 300 && description.status < 400);
    if (!found) {
        // Only 404 becomes `missing`, the outcome on which fetch_hub_files tries another file
        // name.
        return {description.status == 404 ? HubFetch::missing : HubFetch::failed, "",
                refusal(settings, file, description.status, url), 0};
    }
    // Both values come from the network and are about to name folders and files.
    if (!is_commit_hash(description.commit) || !usable_etag(description.etag)) {
        return failed("the hub's answer for " + described(file) + " from " + url +
                      " lacks a commit (X-Repo-Commit) or a usable ETag");
    }
    const std::string pointer = cache.snapshot_file(description.commit, file.name);
    if (exists(pointer)) {
        std::string ignored; // a cache this process cannot write still serves what it holds
        cache.record_ref(file.revision, description.commit, ignored);
        return done(pointer);
    }
    if (!cache.prepare(description.commit, description.etag, error) ||
        !cache.record_ref(file.revision, description.commit, error)) {
        return failed(error);
    }
    // One writer per blob, the hub's own client included (it takes the same lock).
    const std::string lock_path = cache.lock(description.etag);
    // flock waits until the other holder is finished; the lock is let go when this descriptor
    // closes on return.
    const Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
        return failed("cannot lock " + lock_path + ": " + std::strerror(errno));
    }
    HubFetchResult result = done(pointer);
    // Looked for under the lock, since another process may have completed the blob during the
    // wait; the result then stays done with 0 bytes transferred.
    if (!exists(cache.blob(description.etag)) && !download_blob(settings, cache, file, description, result)) {
        return result;
    }
    if (!cache.link_snapshot(description.commit, file.name, description.etag, error)) {
        return failed(error);
    }
    return result;
}

} // namespace timbre::cli
