// One file of a hub repository into the shared cache (hub_cache.h): asked
// about first, fetched only when its blob is not there yet, resumed from a
// cut transfer, checked against the size and hash the hub gave, and put
// under its name only when whole.
#pragma once

#include <cstdint>
#include <string>

#include "hub_settings.h"

namespace timbre::cli {

struct HubFile {
    std::string repository; // ORG/NAME
    std::string revision;   // a branch, tag or commit
    std::string name;       // the file's path in the repository
};

enum class HubFetch {
    done,    // `path` is the file's place in the snapshot
    missing, // the repository has no such file at that revision (or, offline, the cache has none)
    failed,  // `error` names the repository, the file and what went wrong
};

struct HubFetchResult {
    HubFetch outcome = HubFetch::failed;
    std::string path;
    std::string error;
    int64_t transferred = 0; // bytes that came over the network
};

HubFetchResult fetch_hub_file(const HubSettings& settings, const HubFile& file);

} // namespace timbre::cli
