/*
 * Checks the built shared library from outside, as the dynamic loader sees it. One test opens it
 * with dlopen and calls functions through dlsym. The others run readelf and ldd and parse the
 * printed text with dynamic_entry and resolved_libraries, to check the load flags, the search path
 * and the libraries that get loaded.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using timbre::test::run_command;

TEST(SharedLibrary, OpensCallsAndCloses) {
    // RTLD_NOW resolves the undefined functions at once, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps the library's symbols out of the global scope.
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
    // torch_free has to accept a block from this program's malloc, and also null.
    release(std::malloc(64));
    release(nullptr);
    // This is the mangled form of timbre::set_error(const char*, ...). A null result means that
    // the symbol is not exported.
    EXPECT_EQ(::dlsym(library, "_ZN6timbre9set_errorEPKcz"), nullptr) << "an internal function is reachable";
    EXPECT_EQ(::dlclose(library), 0) << ::dlerror();
}

// The value between the brackets of a readelf -d line naming `tag`, e.g.
// "(RUNPATH)  Library runpath: [a:b]".
std::string dynamic_entry(const std::string& listing, const std::string& tag) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The parentheses make the tag match as a whole, so FLAGS does not find a FLAGS_1 line.
        if (line.find("(" + tag + ")") != std::string::npos) {
            auto open = line.find('[');
            auto close = line.rfind(']');
            if (open != std::string::npos && close != std::string::npos && close > open) {
                return line.substr(open + 1, close - open - 1);
            }
            // A line without brackets, such as the one for FLAGS_1, is returned whole, and the
            // caller searches it for the flag.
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
    // getline drops an empty last piece, so the added colon makes one visible: "a:" turns into
    // "a::" and yields "a" and "". The loader reads an empty entry as the current directory, which
    // is why the loop below refuses it.
    std::istringstream parts(runpath + ":");
    std::string entry;
    while (std::getline(parts, entry, ':')) {
        entries.push_back(entry);
    }
    ASSERT_FALSE(entries.empty());
    // $ORIGIN stands literally in the file; the loader replaces it with the folder that holds the
    // library.
    EXPECT_EQ(entries.front(), "$ORIGIN/deps/libtorch/lib") << runpath;
    for (const std::string& each : entries) {
        EXPECT_FALSE(each.empty()) << "empty entry in " << runpath;
    }
}

// Where `ldd` resolves each library that `binary` needs, by soname.
std::map<std::string, std::string> resolved_libraries(const std::string& binary) {
    std::string listing;
    EXPECT_EQ(run_command("ldd " + binary, &listing), 0) << listing;
    std::map<std::string, std::string> found;
    std::istringstream lines(listing);
    std::string soname, arrow, file;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        // Lines without an arrow, such as the one for the vdso, are skipped. A library that ldd
        // cannot find prints "=> not found" and is stored with the path "not".
        if (words >> soname >> arrow >> file && arrow == "=>") {
            found[soname] = file;
        }
    }
    return found;
}

// The library and the tool run their matrix products on libtorch's OpenMP
// pool: on a libtorch linked to the system BLAS, the OpenMP OpenBLAS whatever
// the host's alternatives select; on one with its own BLAS, no OpenBLAS at all.
TEST(SharedLibrary, LoadsTheBlasThatSharesLibtorchsThreadPool) {
    for (const std::string binary : {TIMBRE_SHARED_LIBRARY_PATH, TIMBRE_CLI_PATH}) {
        const auto found = resolved_libraries(binary);
        ASSERT_FALSE(found.empty()) << binary;
#ifdef TIMBRE_OPENMP_OPENBLAS
        for (const char* soname : {"libblas.so.3", "liblapack.so.3", "libopenblas.so.0"}) {
            // This check is fatal because at() below throws for a name that is absent.
            ASSERT_EQ(found.count(soname), 1u) << binary << " does not load " << soname;
            EXPECT_NE(found.at(soname).find("/openblas-openmp/"), std::string::npos)
                << binary << ": " << soname << " => " << found.at(soname);
        }
#else
        for (const auto& [soname, file] : found) {
            EXPECT_EQ(soname.find("openblas"), std::string::npos) << binary << " loads " << file;
        }
#endif
        std::string listing;
        ASSERT_EQ(run_command("readelf -d " + binary, &listing), 0) << listing;
        // readelf prints needed libraries in brackets, so the open bracket ties the match to the
        // start of a name and lets any version suffix follow. Only direct dependencies are listed
        // here.
        EXPECT_EQ(listing.find("[libcuda.so"), std::string::npos) << binary << " links the CUDA driver stub";
    }
}

} // namespace
