/*
 * Compares the function names that two headers declare with the dynamic symbols nm lists for the
 * built library. Symbols pass through exported_names, which demangles the C++ ones and cuts their
 * argument lists, so both sides are sets of plain names that can be checked in both directions.
 * The last test searches the raw listing instead, because the mangled form itself is what it pins.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "interface/interface_support.h"
#include "support/test_support.h"

namespace {

using timbre::test::run_command;
using timbre::test::interface::declared_functions;

// The demangler returns a buffer from malloc, so the pointer releases it with std::free. A symbol
// it rejects comes back unchanged.
std::string demangled(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : symbol;
}

// Defined dynamic symbols of the shared library; C++ ones by the unqualified
// function name before their argument list (a qualified name keeps its "::").
std::set<std::string> exported_names(std::string* listing) {
    int status = run_command(std::string("nm -D --defined-only ") + TIMBRE_SHARED_LIBRARY_PATH, listing);
    EXPECT_EQ(status, 0) << *listing;
    std::set<std::string> names;
    std::istringstream lines(*listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, symbol;
        // A line with fewer than three fields carries no symbol and is skipped.
        if (!(fields >> address >> type >> symbol)) {
            continue;
        }
        // A symbol _Z3fooi becomes foo(int) and is then cut to foo. A C name has no parenthesis,
        // so find gives npos and substr keeps the whole name.
        std::string name = symbol.rfind("_Z", 0) == 0 ? demangled(symbol) : symbol;
        names.insert(name.substr(0, name.find('(')));
    }
    return names;
}

TEST(Exports, DynamicSymbolsAreExactlyTheInterface) {
    std::set<std::string> interface = declared_functions("timbre.h");
    std::set<std::string> manifest_cxx = declared_functions("timbre_manifest.h");
    // With an empty set the second loop below would pass without checking a single name.
    ASSERT_FALSE(interface.empty());
    ASSERT_EQ(manifest_cxx.size(), 4u);
    interface.insert(manifest_cxx.begin(), manifest_cxx.end());

    std::string listing;
    std::set<std::string> exported = exported_names(&listing);
    for (const std::string& name : exported) {
        EXPECT_TRUE(interface.count(name) == 1) << "exported but not part of the interface: " << name;
    }
    for (const std::string& name : interface) {
        EXPECT_TRUE(exported.count(name) == 1) << "declared but not exported: " << name;
    }
    if (HasFailure()) {
        ADD_FAILURE() << "nm listing:\n" << listing;
    }
}

// What the timbre tool needs beyond the rest of the interface is public too:
// every host reads recordings and stores arrays the way the tool does.
TEST(Exports, FunctionsTheToolNeedsAreExported) {
    std::string listing;
    const std::set<std::string> exported = exported_names(&listing);
    const char* const needed[] = {"audio_read_file",        "audio_to_network_input", "audio_write_file",
                                  "timbre_write_npy",       "timbre_read_npy",        "timbre_free_array",
                                  "timbre_set_num_threads", "timbre_set_log_level",   "timbre_last_error"};
    for (const char* name : needed) {
        EXPECT_EQ(exported.count(name), 1u) << name << "\n" << listing;
    }
}

TEST(Exports, CxxManifestFunctionsKeepTheirMangledNames) {
    std::string listing;
    ASSERT_EQ(run_command(std::string("nm -D --defined-only ") + TIMBRE_SHARED_LIBRARY_PATH, &listing), 0);
    for (const std::string& name : declared_functions("timbre_manifest.h")) {
        // <length><name> right after _Z: a function of the global namespace.
        std::string mangled_prefix = " _Z" + std::to_string(name.size()) + name;
        // A global function abc gives " _Z3abc". The leading blank ties the match to the start of
        // the symbol, and the encoded argument types after the name are left open.
        EXPECT_NE(listing.find(mangled_prefix), std::string::npos) << name;
    }
}

} // namespace
