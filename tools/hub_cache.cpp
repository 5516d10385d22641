/*
 * Maps repositories, commits and ETags to paths in the hub's shared cache, and makes the folders,
 * refs and links there. Contents lie under blobs by ETag, a snapshot folder for each commit links
 * file names to them, and refs record which commit a branch or tag stood for. Names go through
 * hub_name_problem before they become part of a path, since the path methods only join strings.
 * Refs, links and the cache tag are made under a temporary name and renamed into place, so another
 * process sees the old entry or the new one, never half of one.
 */
#include "hub_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace timbre::cli {
namespace {

namespace fs = std::filesystem;

// The limit for revisions and file names, which may be nested; a repository name is held to two
// parts.
constexpr size_t kManyParts = 64;

// The tag backup tools skip cache folders by, word for word as the hub's client writes it.
constexpr const char* kCacheDirTag = "Signature: 8a477f597d28d172789f06886806bc55\n"
                                     "# This file is a cache directory tag created by huggingface_hub.\n"
                                     "# For information about cache directory tags, see:\n"
                                     "#\thttps://bford.info/cachedir/\n";

// Ranges are compared by hand, so the result does not depend on the locale. Since '.' is allowed,
// ".." passes here and has to be refused as a whole part in path_problem.
bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// "" when every '/'-separated part of `name` (at most `most_parts`) is plain
// and neither "." nor "..".
std::string path_problem(const std::string& name, size_t most_parts) {
    if (name.empty()) {
        return "is empty";
    }
    size_t start = 0;
    size_t parts = 0;
    // The <= matters: for "a/" it allows one more round at the very end, which finds the empty
    // part after the slash and refuses it. For "org/name" the parts are 0..3 and 4..8, and start =
    // 9 ends the loop.
    while (start <= name.size()) {
        // Without a further '/' find returns npos, which min turns into the end of the name.
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (++parts > most_parts) {
            return "holds too many '/'";
        }
        if (part.empty() || part == "." || part == "..") {
            return "has an empty, '.' or '..' part";
        }
        for (char c : part) {
            if (!plain_character(c)) {
                return std::string("holds the character '") + c + "'";
            }
        }
        start = end + 1;
    }
    return "";
}

std::string text_of(const std::error_code& code) { return code.message(); }

// Writes `text` to `path` through a temporary file renamed over it.
bool write_atomically(const std::string& path, const std::string& text, std::string& error) {
    // The process number keeps two processes from writing the same temporary file. It lies beside
    // its target because rename works only within one file system.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, because buffered text may reach the disk only now and a full
        // disk would show up no earlier.
        out.close();
        if (!out) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// create_directories makes missing parents too and reports no error for a folder that is already
// there, so repeated calls do no harm.
bool make_folder(const fs::path& folder, std::string& error) {
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) {
        error = "cannot create the cache folder " + folder.string() + ": " + text_of(code);
        return false;
    }
    return true;
}

} // namespace

// Exactly 40 lower-case digits; anything else, an abbreviated hash included, is treated as the
// name of a branch or tag.
bool is_commit_hash(const std::string& revision) {
    return revision.size() == 40 &&
           revision.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each problem text is the rest of a sentence that begins with the name, and the first bad name is
// the one reported. Two parts are the most for a repository, not the least, so a name without '/'
// passes.
std::string hub_name_problem(const std::string& repository, const std::string& revision, const std::string& file) {
    if (const std::string problem = path_problem(repository, 2); !problem.empty()) {
        return "the repository name '" + repository + "' " + problem + " (expected ORG/NAME)";
    }
    if (const std::string problem = path_problem(revision, kManyParts); !problem.empty()) {
        return "the revision '" + revision + "' " + problem;
    }
    if (const std::string problem = path_problem(file, kManyParts); !problem.empty()) {
        return "the file name '" + file + "' " + problem;
    }
    return "";
}

// Joins the parts with "--", so "org/name" becomes "models--org--name" and a repository takes one
// folder level in the cache.
HubRepositoryCache::HubRepositoryCache(const std::string& cache, const std::string& repository) : cache_(cache) {
    folder_name_ = "models";
    size_t start = 0;
    while (start <= repository.size()) {
        const size_t end = std::min(repository.find('/', start), repository.size());
        folder_name_ += "--" + repository.substr(start, end - start);
        start = end + 1;
    }
    folder_ = cache_ + "/" + folder_name_;
}

std::string HubRepositoryCache::blob(const std::string& etag) const { return folder_ + "/blobs/" + etag; }

std::string HubRepositoryCache::incomplete_blob(const std::string& etag) const { return blob(etag) + ".incomplete"; }

// Locks lie beside the repository folders and not inside them:
// CACHE/.locks/models--org--name/ETAG.lock.
std::string HubRepositoryCache::lock(const std::string& etag) const {
    return cache_ + "/.locks/" + folder_name_ + "/" + etag + ".lock";
}

std::string HubRepositoryCache::snapshot(const std::string& commit) const { return folder_ + "/snapshots/" + commit; }

std::string HubRepositoryCache::snapshot_file(const std::string& commit, const std::string& file) const {
    return snapshot(commit) + "/" + file;
}

// "" means that the cache knows no commit for the revision. A missing ref file reads as empty text
// and ends the same way, as does a ref with anything besides the 40 digits, even a newline.
std::string HubRepositoryCache::commit_of(const std::string& revision) const {
    if (is_commit_hash(revision)) {
        return revision;
    }
    std::ifstream ref(folder_ + "/refs/" + revision, std::ios::binary);
    std::stringstream text;
    text << ref.rdbuf();
    const std::string commit = text.str();
    return is_commit_hash(commit) ? commit : "";
}

// Makes the folders that the blob, snapshot and lock paths point into; it creates no blob, link or
// lock itself.
bool HubRepositoryCache::prepare(const std::string& commit, const std::string& etag, std::string& error) const {
    if (!make_folder(folder_ + "/blobs", error) || !make_folder(snapshot(commit), error) ||
        !make_folder(fs::path(lock(etag)).parent_path(), error)) {
        return false;
    }
    const std::string tag = cache_ + "/CACHEDIR.TAG";
    std::error_code code;
    // An existing tag is left untouched, so it is written once for each cache and not on every
    // download.
    return fs::exists(tag, code) || write_atomically(tag, kCacheDirTag, error);
}

bool HubRepositoryCache::record_ref(const std::string& revision, const std::string& commit,
                                    std::string& error) const {
    // A commit hash needs no ref to itself, and a ref that already holds this commit is not
    // rewritten.
    if (revision == commit || commit_of(revision) == commit) {
        return true;
    }
    const std::string ref = folder_ + "/refs/" + revision;
    // A revision such as "feature/x" is a file x in refs/feature, so the folder above it is made
    // first.
    return make_folder(fs::path(ref).parent_path(), error) && write_atomically(ref, commit, error);
}

bool HubRepositoryCache::link_snapshot(const std::string& commit, const std::string& file, const std::string& etag,
                                       std::string& error) const {
    const fs::path link = snapshot_file(commit, file);
    if (!make_folder(link.parent_path(), error)) {
        return false;
    }
    // From snapshots/COMMIT/ (and each folder of FILE) back up to the repository's folder.
    std::string target = "../../";
    // Each '/' in the name puts the link one folder deeper. For "a/b.json" the link is in
    // snapshots/COMMIT/a, so the target is "../../../blobs/ETAG".
    for (char c : file) {
        if (c == '/') {
            target += "../";
        }
    }
    // The target is relative, so the links still hold when the whole cache is moved. symlink()
    // does not look at the target, so this succeeds even if the blob is not there.
    target += "blobs/" + etag;
    const std::string temporary = link.string() + "." + std::to_string(::getpid()) + ".tmp";
    // Clears what an earlier process with the same number may have left, as symlink() fails when
    // the name exists.
    std::remove(temporary.c_str());
    // symlink() cannot replace an existing entry but rename can, and it replaces the link itself,
    // not the blob that link leads to.
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || std::rename(temporary.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link.string() + " to its blob: " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace timbre::cli
