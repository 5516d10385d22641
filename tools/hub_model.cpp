/*
 * Turns what a user gives as a model into a local path, fetching from the hub when the text has
 * the form ORG/NAME and nothing on disk bears that name. The files are fetched one by one through
 * fetch_hub_file, and the snapshot folder they share becomes the path. A result is usable only
 * when the call returns true.
 */
#include "hub_model.h"

#include <cstdio>

#include <sys/stat.h>

#include "command.h"
#include "file_checks.h"
#include "hub_download.h"
#include "transfer_progress.h"

namespace timbre::cli {
namespace {

constexpr const char* kConfig = "config.json";
constexpr const char* kSafetensors = "model.safetensors";
constexpr const char* kFrameworkWeights = "pytorch_model.bin";

bool plain_part(const std::string& part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
               std::string::npos;
}

// One file, with a line saying where it came from.
HubFetchResult fetch_reported(const HubSettings& settings, const HubFile& file) {
    HubFetchResult result = fetch_hub_file(settings, file);
    if (result.outcome == HubFetch::done && !quiet()) {
        // Zero bytes also covers a blob that another process completed while this one waited for
        // the lock.
        const std::string how =
            result.transferred > 0 ? "downloaded " + byte_count_text(result.transferred) : "in the cache";
        std::fprintf(stderr, "timbre: %s %s: %s\n", file.repository.c_str(), file.name.c_str(), how.c_str());
    }
    return result;
}

} // namespace

bool looks_like_hub_name(const std::string& text) {
    struct stat status {};
    const size_t slash = text.find('/');
    // lstat lets anything on disk win over the hub, even a dangling link. Exactly one slash is
    // required: "ORG/NAME" passes, while "a/b/c", "./model" and "/model" do not.
    return ::lstat(text.c_str(), &status) != 0 && slash != std::string::npos &&
           text.find('/', slash + 1) == std::string::npos && plain_part(text.substr(0, slash)) &&
           plain_part(text.substr(slash + 1));
}

bool fetch_hub_files(const HubSettings& settings, const std::string& repository, const std::string& revision,
                     const std::vector<std::string>& files, std::string& folder, std::string& error) {
    std::vector<std::string> wanted = files;
    // An empty list asks for the default pair, and only then may the older weights stand in for
    // the safetensors file.
    if (wanted.empty()) {
        wanted = {kConfig, kSafetensors};
    }
    // The first failure ends the loop, when `folder` may already be set by an earlier file.
    for (const std::string& name : wanted) {
        std::string fetched = name;
        HubFetchResult result = fetch_reported(settings, {repository, revision, name});
        // Only `missing` leads to the fallback; a network or disk failure is reported as it is.
        if (result.outcome == HubFetch::missing && files.empty() && name == kSafetensors) {
            // Older model folders hold the framework's checkpoint instead.
            fetched = kFrameworkWeights;
            HubFetchResult fallback = fetch_reported(settings, {repository, revision, fetched});
            if (fallback.outcome == HubFetch::missing) {
                error = std::string("neither ") + kSafetensors + " nor " + kFrameworkWeights + ": " + fallback.error;
                return false;
            }
            result = fallback;
        }
        if (result.outcome != HubFetch::done) {
            error = result.error;
            return false;
        }
        // snapshots/COMMIT/FILE: the folder is what comes before FILE.
        folder = result.path.substr(0, result.path.size() - fetched.size() - 1);
    }
    return true;
}

bool resolve_model_path(const std::string& value, std::string& path, std::string& error) {
    // Other text passes through unchanged, without a check that it exists.
    if (!looks_like_hub_name(value)) {
        path = value;
        return true;
    }
    return fetch_hub_files(hub_settings_from_environment(), value, "main", {}, path, error);
}

bool model_path_option(const std::string& value, const std::string& what, std::string& path, std::string& error) {
    struct stat status {};
    // A folder is accepted as it stands; check_model_file runs only for a path that is not one.
    return resolve_model_path(value, path, error) &&
           ((::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) ||
            check_model_file(path, what, error));
}

} // namespace timbre::cli
