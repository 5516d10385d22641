// How the tool reaches the model hub and where it keeps what it fetched, read
// from the same environment variables as the hub's own Python client, so that
// both find and fill one cache.
#pragma once

#include <string>

namespace timbre::cli {

struct HubSettings {
    std::string endpoint; // HF_ENDPOINT without a trailing '/', else https://huggingface.co
    std::string token;    // HF_TOKEN, else the token file (HF_TOKEN_PATH, else $HF_HOME/token); "" for none
    std::string cache;    // HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME or ~/.cache + /huggingface/hub
    bool offline = false; // HF_HUB_OFFLINE: the cache only, no request at all
    long metadata_timeout = 10; // HF_HUB_ETAG_TIMEOUT: seconds to wait for a file's description
    long download_timeout = 10; // HF_HUB_DOWNLOAD_TIMEOUT: seconds a transfer may stall
    bool progress_bars = true;  // unless HF_HUB_DISABLE_PROGRESS_BARS
};

HubSettings hub_settings_from_environment();

} // namespace timbre::cli
