#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using timbre::test::run_command;

TEST(SharedLibrary, OpensCallsAndCloses) {
    void* library = ::dlopen(TIMBRE_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using VersionFunction = const char* (*)();
    using FreeFunction = void (*)(void*);
    auto version = reinterpret_cast<VersionFunction>(::dlsym(library, "timbre_version"));
    auto release = reinterpret_cast<FreeFunction>(::dlsym(library, "torch_free"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(version(), nullptr);
    EXPECT_STREQ(version(), TIMBRE_VERSION_TEXT);
    release(std::malloc(64));
    release(nullptr);
    EXPECT_EQ(::dlsym(library, "_ZN6timbre9set_errorEPKcz"), nullptr) << "an internal function is reachable";
    EXPECT_EQ(::dlclose(library), 0) << ::dlerror();
}

// The value between the brackets of a readelf -d line naming `tag`, e.g.
// "(RUNPATH)  Library runpath: [a:b]".
std::string dynamic_entry(const std::string& listing, const std::string& tag) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(" + tag + ")") != std::string::npos) {
            auto open = line.find('[');
            auto close = line.rfind(']');
            if (open != std::string::npos && close != std::string::npos && close > open) {
                return line.substr(open + 1, close - open - 1);
            }
            return line;
        }
    }
    return "";
}

TEST(SharedLibrary, StaysLoadedAndSearchesItsDepsFolderFirst) {
    std::string listing;
    ASSERT_EQ(run_command(std::string("readelf -d ") + TIMBRE_SHARED_LIBRARY_PATH, &listing), 0) << listing;
    EXPECT_NE(dynamic_entry(listing, "FLAGS_1").find("NODELETE"), std::string::npos) << listing;

    std::string runpath = dynamic_entry(listing, "RUNPATH");
    ASSERT_FALSE(runpath.empty()) << listing;
    std::vector<std::string> entries;
    std::istringstream parts(runpath + ":");
    std::string entry;
    while (std::getline(parts, entry, ':')) {
        entries.push_back(entry);
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "$ORIGIN/deps/libtorch/lib") << runpath;
    for (const std::string& each : entries) {
        EXPECT_FALSE(each.empty()) << "empty entry in " << runpath;
    }
}

} // namespace
