/*
 * Compares a file on disk with the hash its ETag carries. The ETag's length picks the hash
 * function, then one pass over the file feeds two digests, one of the bare bytes and one with
 * Git's blob header in front, and a match with either is enough. The digest contexts and the file
 * are held by owning pointers, so the early returns release them too.
 */
#include "etag_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>

namespace timbre::cli {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so neither this one nor CloseFile is
// run on null.
struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, FreeDigest>;

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Null stands for both a failed allocation and a hash kind that cannot be initialized, so the
// caller has one test to make.
Digest started(const EVP_MD* kind) {
    Digest digest(EVP_MD_CTX_new());
    if (digest && EVP_DigestInit_ex(digest.get(), kind, nullptr) != 1) {
        digest.reset();
    }
    return digest;
}

// Finishes the digest, so it can be called once for each context. The high four bits of a byte
// come first: 0xaf becomes "af".
std::string hex_of(EVP_MD_CTX* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, value, &length);
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[value[i] >> 4];
        hex += kDigits[value[i] & 15];
    }
    return hex;
}

// Lower case only, and true for an empty string, which is why the callers test the length as well.
bool is_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

} // namespace

// Sets found for differs and unreadable; for the other two results it is left as the caller passed
// it.
EtagCheck check_etag(const std::string& path, const std::string& etag, std::string& found) {
    const bool sha256 = etag.size() == 64 && is_hex(etag);
    const bool sha1 = etag.size() == 40 && is_hex(etag);
    if (!sha256 && !sha1) {
        return EtagCheck::uncheckable;
    }
    struct stat status {};
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    // The size is taken from the open file itself rather than from the path, so it belongs to the
    // same file that is read below.
    if (!file || ::fstat(::fileno(file.get()), &status) != 0) {
        found = std::strerror(errno);
        return EtagCheck::unreadable;
    }
    // Both readings of the ETag in one pass: the bytes' own hash, and Git's
    // hash of "blob SIZE\0" followed by the bytes.
    const EVP_MD* kind = sha256 ? EVP_sha256() : EVP_sha1();
    const Digest content = started(kind);
    const Digest blob = started(kind);
    if (!content || !blob) {
        found = "the hash function is unavailable";
        return EtagCheck::unreadable;
    }
    // A 12-byte file gives "blob 12" and a zero byte. The zero is appended as a string of length
    // one because a plain literal would end in front of it.
    const std::string header = "blob " + std::to_string(status.st_size) + std::string(1, '\0');
    EVP_DigestUpdate(blob.get(), header.data(), header.size());
    // 1 << 22 bytes is 4 MiB, so memory use stays the same however large the file is.
    std::vector<unsigned char> buffer(size_t{1} << 22);
    size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        EVP_DigestUpdate(content.get(), buffer.data(), read);
        EVP_DigestUpdate(blob.get(), buffer.data(), read);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells a short read
    // from a complete one.
    if (std::ferror(file.get()) != 0) {
        found = std::strerror(errno);
        return EtagCheck::unreadable;
    }
    const std::string content_hash = hex_of(content.get());
    const std::string blob_hash = hex_of(blob.get());
    if (etag == content_hash || etag == blob_hash) {
        return EtagCheck::matches;
    }
    // A 40-digit ETag can only be a Git hash, so that form is shown. A 64-digit one may be either,
    // and the hash of the bare bytes is shown.
    found = sha1 ? blob_hash : content_hash;
    return EtagCheck::differs;
}

} // namespace timbre::cli
