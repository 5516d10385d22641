/*
 * Builds one HubSettings value from the environment, which is read anew at each call. An unset
 * variable and an empty one are treated alike: both read as "" and lead to the next choice. The
 * home folder is settled before the token and the cache, since both fall back to a path under it.
 */
#include "hub_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace timbre::cli {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "1", "ON", "YES" or "TRUE" in any case, as the hub's client reads its switches.
bool switched_on(const std::string& value) {
    std::string upper = value;
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

// Whole seconds of a variable that may hold a fraction; the fallback when it
// is unset or not a positive number.
long seconds(const char* name, long fallback) {
    const std::string text = variable(name);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "10s" stops at the s and gives the fallback. Written as
    // !(value > 0), the test turns away NaN as well as zero and negatives.
    if (text.empty() || *end != '\0' || !(value > 0)) {
        return fallback;
    }
    // libcurl counts in milliseconds internally: keep clear of overflowing it.
    constexpr double kLongest = 1e12;
    // Rounding up keeps a small timeout from becoming 0: 0.2 gives 1, and 2.5 gives 3.
    return static_cast<long>(std::ceil(std::min(value, kLongest)));
}

// With no HOME the paths become relative to the current folder.
std::string home_folder() {
    const std::string home = variable("HOME");
    return home.empty() ? "." : home;
}

// HF_HOME is taken as it stands, while the other two get "/huggingface" added: HOME=/home/u alone
// gives /home/u/.cache/huggingface.
std::string hf_home() {
    const std::string set = variable("HF_HOME");
    if (!set.empty()) {
        return set;
    }
    const std::string xdg = variable("XDG_CACHE_HOME");
    return (xdg.empty() ? home_folder() + "/.cache" : xdg) + "/huggingface";
}

// The token's file with its line breaks and surrounding blanks removed.
std::string token_from_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return "";
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string token = text.str();
    token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '\r' || c == '\n'; }),
                token.end());
    const size_t first = token.find_first_not_of(" \t");
    const size_t last = token.find_last_not_of(" \t");
    // A blank file has no first character to keep, and substr at npos would throw, so that case is
    // settled first.
    return first == std::string::npos ? "" : token.substr(first, last - first + 1);
}

} // namespace

HubSettings hub_settings_from_environment() {
    HubSettings settings;
    settings.endpoint = variable("HF_ENDPOINT");
    if (settings.endpoint.empty()) {
        settings.endpoint = "https://huggingface.co";
    }
    // Paths can then be added with their own '/'. The size test stops before the text is empty.
    while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/') {
        settings.endpoint.pop_back();
    }
    const std::string home = hf_home();
    settings.token = variable("HF_TOKEN");
    if (settings.token.empty()) {
        const std::string token_path = variable("HF_TOKEN_PATH");
        settings.token = token_from_file(token_path.empty() ? home + "/token" : token_path);
    }
    settings.cache = variable("HF_HUB_CACHE");
    if (settings.cache.empty()) {
        settings.cache = home + "/hub";
    }
    settings.offline = switched_on(variable("HF_HUB_OFFLINE"));
    // The struct's own default is handed in as the fallback, so the number is kept in one place.
    settings.metadata_timeout = seconds("HF_HUB_ETAG_TIMEOUT", settings.metadata_timeout);
    settings.download_timeout = seconds("HF_HUB_DOWNLOAD_TIMEOUT", settings.download_timeout);
    settings.progress_bars = !switched_on(variable("HF_HUB_DISABLE_PROGRESS_BARS"));
    return settings;
}

} // namespace timbre::cli
