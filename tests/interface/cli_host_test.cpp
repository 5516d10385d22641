// The timbre tool is a host of the shared library like any other: it loads
// libtimbre.so, carries none of the units' code, and its sources (and the
// Python package's) include nothing behind the public headers, which the
// configure-time check enforces.
#include <filesystem>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

using timbre::test::run_command;
using timbre::test::TempDir;
namespace fs = std::filesystem;

TEST(CliHost, ToolLoadsTheSharedLibrary) {
    std::string listing;
    ASSERT_EQ(run_command(std::string("ldd ") + TIMBRE_CLI_PATH, &listing), 0) << listing;
    const std::string library = fs::canonical(TIMBRE_SHARED_LIBRARY_PATH).filename().string();
    const std::string soname = library.substr(0, library.find(".so") + 3);
    bool found = false;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(soname) != std::string::npos) {
            found = true;
            // Found where it was built, not elsewhere on the system.
            EXPECT_NE(line.find(fs::path(TIMBRE_SHARED_LIBRARY_PATH).parent_path().string()), std::string::npos)
                << line;
        }
    }
    EXPECT_TRUE(found) << listing;
}

TEST(CliHost, ToolHoldsNoneOfTheLibrarysCode) {
    std::string listing;
    ASSERT_EQ(run_command(std::string("nm -C ") + TIMBRE_CLI_PATH, &listing), 0) << listing;
    int own = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t ours = line.find("timbre::");
        if (ours != std::string::npos) {
            // Only the tool's own namespace.
            EXPECT_EQ(line.compare(ours, 13, "timbre::cli::"), 0) << line;
            ++own;
        }
        for (const char* framework : {"at::", "c10::", "torch::", "caffe2::"}) {
            EXPECT_EQ(line.find(framework), std::string::npos) << line;
        }
    }
    // The listing is the tool's: its own functions are in it.
    EXPECT_GT(own, 0) << listing;
}

// Runs the check on a tree of a unit folder and `files` (path, content); its
// exit status and output.
int check_tree(const std::vector<std::pair<std::string, std::string>>& files, std::string* output) {
    TempDir root;
    fs::create_directories(root.path("src/freevc"));
    fs::create_directories(root.path("src/base"));
    for (const auto& [path, content] : files) {
        fs::create_directories(fs::path(root.path(path)).parent_path());
        timbre::test::write_text(root.path(path), content);
    }
    return run_command(std::string(TIMBRE_CMAKE_COMMAND) + " -DTIMBRE_SOURCE_ROOT=" + root.root() + " -P " +
                           TIMBRE_SOURCE_DIR + "/cmake/host_includes.cmake",
                       output);
}

TEST(CliHost, IncludeCheckPassesThePublicHeaders) {
    std::string output;
    EXPECT_EQ(check_tree({{"tools/tool.cpp", "#include \"timbre.h\"\n#include \"options.h\"\n#include <vector>\n"},
                          {"tools/options.h", "#pragma once\n#include <string>\n"},
                          {"tools/model_tools/packer.cpp", "#include \"freevc/freevc_model.h\"\n"},
                          {"python/timbre/_library.py", "# loads libtimbre.so; freevc_load is its function\n"}},
                         &output),
              0)
        << output;
    // And the real tree, as configured.
    EXPECT_EQ(run_command(std::string(TIMBRE_CMAKE_COMMAND) + " -DTIMBRE_SOURCE_ROOT=" + TIMBRE_SOURCE_DIR + " -P " +
                              TIMBRE_SOURCE_DIR + "/cmake/host_includes.cmake",
                          &output),
              0)
        << output;
}

TEST(CliHost, IncludeCheckFailsOnAPlantedInclude) {
    const struct {
        const char* path;
        const char* line;
    } plants[] = {
        {"tools/convert_command.cpp", "#include \"freevc/dimensions.h\""},
        {"tools/nested/helper.h", "#  include <base/output_file.h>"},
        {"tools/audio_input.cpp", "#include <torch/torch.h>"},
        {"tools/other.cpp", "#include \"../src/freevc/resample.h\""},
        {"tools/pack.cpp", "#include \"model_tools/checkpoint_packer.h\""},
        {"python/timbre/_native.c", "#include \"base/status.h\""},
        {"python/timbre/_paths.py", "HEADER = ROOT / 'src/freevc/dimensions.h'"},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.path);
        std::string output;
        EXPECT_NE(check_tree({{"tools/tool.cpp", "#include \"timbre.h\"\n"},
                              {plant.path, std::string("// planted\n") + plant.line + "\n"}},
                             &output),
                  0)
            << output;
        EXPECT_NE(output.find(plant.path), std::string::npos) << output;
    }
}

} // namespace
