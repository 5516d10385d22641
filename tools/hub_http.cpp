/*
 * Asks the hub about a file and streams its bytes to a descriptor, each request on a fresh libcurl
 * handle. The description follows relative redirects by hand, because the headers it needs are on
 * the hub's own answer and not on the file store's. The download lets libcurl follow redirects and
 * hands each chunk to a callback, which shares a small record with the caller: the file's size so
 * far and the reason for a failed write. That record, more than libcurl's own code, tells a full
 * disk from a cut connection.
 */
#include "hub_http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "timbre.h"

namespace timbre::cli {
namespace {

// Ten redirects mean up to eleven requests in describe_hub_file, the first one included.
constexpr int kMostRedirects = 10;

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// libcurl keeps only a pointer to the list, so its owner must outlive curl_easy_perform; both
// callers hold it in a local variable.
struct HeaderListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Handle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

Handle new_handle() {
    // The static runs the global setup once, even with several threads, and remembers a failure:
    // every later call then returns an empty handle, which callers must test.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return Handle(initialised ? curl_easy_init() : nullptr);
}

// The request headers: no compression (the sizes are the files'), who asks,
// and the token for the hub itself only.
HeaderList request_headers(const HubSettings& settings, const std::string& url, const std::string& range) {
    // curl_slist_append copies the text, so the temporary strings below may go at once.
    curl_slist* list = curl_slist_append(nullptr, "Accept-Encoding: identity");
    list = curl_slist_append(list, (std::string("User-Agent: timbre/") + timbre_version()).c_str());
    // The added "/" matters: without it a longer host name that merely begins with the endpoint
    // would match and receive the token.
    if (!settings.token.empty() && url.rfind(settings.endpoint + "/", 0) == 0) {
        list = curl_slist_append(list, ("Authorization: Bearer " + settings.token).c_str());
    }
    if (!range.empty()) {
        list = curl_slist_append(list, ("Range: " + range).c_str());
    }
    return HeaderList(list);
}

// The headers of the last answer, names in lowercase.
size_t collect_header(char* data, size_t size, size_t count, void* user_data) {
    // libcurl passes one header line per call, without a terminating null, so the length must come
    // from size * count.
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user_data);
    const std::string line(data, size * count);
    // A status line opens a new answer; clearing keeps headers of an earlier one from mixing with
    // it.
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t first = line.find_first_not_of(" \t", colon + 1);
        const size_t last = line.find_last_not_of(" \t\r\n");
        // "X-Linked-Size: 42" is stored as x-linked-size with "42". For an empty value the last
        // character found is the colon itself, which lies before `first`, so "" is stored.
        headers[name] = first == std::string::npos || last < first ? "" : line.substr(first, last - first + 1);
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

// An absent header and an empty one both give "", so callers need only one test.
std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
}

int64_t size_from(const std::string& text) {
    // Eighteen digits always fit in int64_t, so stoll below cannot throw. Anything else gives -1,
    // which download_blob takes as an unknown size.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        return -1;
    }
    return std::stoll(text);
}

// `"abc"` or `W/"abc"` as abc.
std::string bare_etag(std::string etag) {
    if (etag.rfind("W/", 0) == 0) {
        etag.erase(0, 2);
    }
    // The length test keeps a lone quote from counting as both ends, where size - 2 would wrap
    // around.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    return etag;
}

// Sets no limit on the total time, so a large file may take as long as it needs while bytes still
// arrive.
void set_timeouts(CURL* handle, long seconds) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds);
    // A transfer that moves nothing for that long is given up (and resumed).
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
}

// Shared by fetch_hub_bytes and write_body for one request. It owns neither the handle nor the
// descriptor.
struct Sink {
    CURL* handle;
    int fd;
    // The length of the whole file, not of this answer: it starts at the offset asked for.
    int64_t size;
    TransferProgress* progress;
    bool checked = false; // the status of the answer whose body this is
    bool keep = false;    // a 200 or 206 whose bytes go to the file
    // Kept because libcurl reports only that the callback failed, not why.
    int write_errno = 0;
};

size_t write_body(char* data, size_t size, size_t count, void* user_data) {
    auto& sink = *static_cast<Sink*>(user_data);
    const size_t bytes = size * count;
    // The status is known once body bytes arrive, so the first chunk decides for the whole answer
    // whether it is kept.
    if (!sink.checked) {
        sink.checked = true;
        long status = 0;
        curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
        sink.keep = status == 200 || status == 206;
        // The whole file came instead of the range asked for: start over.
        if (status == 200 && sink.size > 0) {
            // Appending the whole file after the old part would corrupt it. With the descriptor in
            // append mode, the next write lands at byte 0.
            if (::ftruncate(sink.fd, 0) != 0) {
                sink.write_errno = errno;
                return 0;
            }
            sink.size = 0;
        }
    }
    if (!sink.keep) {
        return bytes; // an error page: its status tells the caller
    }
    size_t written = 0;
    // write may take fewer bytes than offered, so the rest is offered again; an interrupted call
    // is simply repeated.
    while (written < bytes) {
        const ssize_t now = ::write(sink.fd, data + written, bytes - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            sink.write_errno = now < 0 ? errno : ENOSPC;
            return 0;
        }
        written += static_cast<size_t>(now);
    }
    // Counted only once the whole chunk is written. After a failure partway the file may be longer
    // than this, but download_blob then stops, and the next run reads the true length with fstat.
    sink.size += static_cast<int64_t>(bytes);
    sink.progress->update(sink.size);
    return bytes;
}

} // namespace

bool describe_hub_file(const HubSettings& settings, const std::string& url, HubFileDescription& description,
                       std::string& error) {
    std::string address = url;
    for (int redirects = 0; redirects <= kMostRedirects; ++redirects) {
        const Handle handle = new_handle();
        if (!handle) {
            error = "libcurl cannot start";
            return false;
        }
        std::map<std::string, std::string> headers;
        // Built anew for each address, so the token is decided again after every redirect.
        const HeaderList request = request_headers(settings, address, "");
        char curl_error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
        // Sends HEAD. Following redirects is off by default in libcurl and stays off here, so each
        // one comes back to this loop.
        curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, request.get());
        curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &headers);
        curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, settings.metadata_timeout);
        set_timeouts(handle.get(), settings.metadata_timeout);
        const CURLcode code = curl_easy_perform(handle.get());
        if (code != CURLE_OK) {
            error = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
            return false;
        }
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &description.status);
        const std::string location = header(headers, "location");
        const bool redirect = description.status >= 300 && description.status < 400 && !location.empty();
        char* resolved = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &resolved);
        // libcurl has made the address absolute. The string belongs to the handle, so it is copied
        // into `address` before the handle is destroyed.
        if (redirect && location.front() == '/' && resolved != nullptr) {
            address = resolved;
            continue;
        }
        description.commit = header(headers, "x-repo-commit");
        const std::string linked_etag = header(headers, "x-linked-etag");
        description.etag = bare_etag(linked_etag.empty() ? header(headers, "etag") : linked_etag);
        const std::string linked_size = header(headers, "x-linked-size");
        // A redirect's Content-Length counts its own body and not the file's, so without
        // X-Linked-Size the size stays -1.
        description.size = size_from(!linked_size.empty() ? linked_size
                                     : redirect           ? ""
                                                          : header(headers, "content-length"));
        description.location = redirect && resolved != nullptr ? resolved : address;
        // True means only that an answer came; a 404 also ends here, and the caller judges the
        // status.
        return true;
    }
    error = "more than " + std::to_string(kMostRedirects) + " redirects";
    return false;
}

TransferEnd fetch_hub_bytes(const HubSettings& settings, const std::string& url, int fd, int64_t offset,
                            TransferProgress& progress, long& status, int64_t& size, std::string& error) {
    // Set before anything can fail, so a call that moves nothing returns the offset unchanged and
    // download_blob counts it as stalled.
    size = offset;
    const Handle handle = new_handle();
    if (!handle) {
        error = "libcurl cannot start";
        return TransferEnd::cut;
    }
    const HeaderList request =
        request_headers(settings, url, offset > 0 ? "bytes=" + std::to_string(offset) + "-" : "");
    Sink sink{handle.get(), fd, offset, &progress};
    char curl_error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, request.get());
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // curl_easy_setopt is variadic and reads a long here, so an int must be cast.
    curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, static_cast<long>(kMostRedirects));
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, curl_error);
    set_timeouts(handle.get(), settings.download_timeout);
    const CURLcode code = curl_easy_perform(handle.get());
    size = sink.size;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Tested before `code`, because a failed write also makes libcurl return an error and would
    // otherwise pass for a cut connection.
    if (sink.write_errno != 0) {
        error = std::strerror(sink.write_errno);
        return TransferEnd::write_failed;
    }
    if (code != CURLE_OK) {
        error = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
        return status == 0 || sink.keep ? TransferEnd::cut : TransferEnd::http_error;
    }
    // libcurl counts a completed error page as success, so the status has to decide.
    return status == 200 || status == 206 ? TransferEnd::done : TransferEnd::http_error;
}

} // namespace timbre::cli
