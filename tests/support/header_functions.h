// The function names the public headers declare, read from the headers
// themselves: what the interface and bad-input tests hold the library to.
#pragma once

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace timbre::test {

// The source tree: the fixture folder is <source>/tests/fixtures.
inline std::string source_dir() { return std::string(TIMBRE_FIXTURE_DIR) + "/../.."; }

// Names of the functions declared with TIMBRE_API in a header, comments and
// preprocessor lines left out.
inline std::set<std::string> declared_functions(const std::string& header) {
    std::ifstream in(source_dir() + "/include/" + header);
    std::stringstream code;
    std::string line;
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '#') {
            code << line << '\n';
        }
    }
    std::string text = std::regex_replace(code.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), " ");
    static const std::regex declaration(R"(TIMBRE_API\s[^;{}()]*?\b([A-Za-z_]\w*)\s*\()");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

} // namespace timbre::test
