#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "support/test_support.h"
#include "base/output_file.h"

namespace {

using timbre::write_output_file;
using timbre::test::TempDir;

size_t entries_in(const std::string& dir) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

std::string failure_of(const std::string& path, const std::function<bool(std::FILE*)>& produce) {
    try {
        write_output_file(path, produce);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(OutputFile, CommitsTheWholeFileWithTheUmasksMode) {
    TempDir dir;
    timbre::test::write_text(dir.path("out.bin"), "old content");
    const mode_t previous = ::umask(022);
    write_output_file(dir.path("out.bin"), [](std::FILE* file) { return std::fputs("new", file) >= 0; });
    ::umask(previous);
    const auto bytes = timbre::test::read_bytes(dir.path("out.bin"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    EXPECT_EQ(std::filesystem::status(dir.path("out.bin")).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(entries_in(dir.root()), 1u);
}

TEST(OutputFile, AFailedProducerLeavesTheOldFileAndNoPartialOne) {
    TempDir dir;
    timbre::test::write_text(dir.path("out.bin"), "old");
    EXPECT_NE(failure_of(dir.path("out.bin"), [](std::FILE*) { return false; }).find("cannot write"),
              std::string::npos);
    EXPECT_EQ(failure_of(dir.path("out.bin"),
                         [](std::FILE*) -> bool { throw std::runtime_error("producer broke"); }),
              "producer broke");
    const auto bytes = timbre::test::read_bytes(dir.path("out.bin"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
    EXPECT_EQ(entries_in(dir.root()), 1u);
}

TEST(OutputFile, DevicesAndDirectoriesAreRefusedNotReplaced) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("folder"));
    EXPECT_EQ(failure_of(dir.path("folder"), [](std::FILE*) { return true; }),
              "cannot write " + dir.path("folder") + ": not a regular file");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("folder")));
    EXPECT_EQ(failure_of("/dev/full", [](std::FILE*) { return true; }), "cannot write /dev/full: not a regular file");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    EXPECT_EQ(entries_in(dir.root()), 1u);
}

} // namespace
