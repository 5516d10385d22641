/*
 * Exercises write_file_atomically in a real temporary directory: what ends up in the destination,
 * what survives a failed write, and which destinations are turned away. The content comes from a
 * callback that receives a FILE* and returns whether it succeeded. Tests that expect a refusal go
 * through outcome_of, which turns a thrown timbre::Error into a status and message to compare.
 * They also look at the directory itself, so a leftover temporary shows up as an unexpected entry.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/status.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace {

using timbre::write_file_atomically;
using timbre::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to make them comparable
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const std::string& path) {
    const auto bytes = timbre::test::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// fputs returns a negative value on failure. Because stdio buffers, a true result for a short text
// doesn't yet mean that the bytes reached the file.
bool writes(std::FILE* file, const char* text) { return std::fputs(text, file) >= 0; }

// The defaults describe a call that threw nothing, so a test that expects an error fails with a
// readable "no failure".
struct Outcome {
    TimbreStatus status = TIMBRE_OK;
    std::string message = "no failure";
};

// Catches timbre::Error alone. Any other exception passes through to the test, which is why the
// runtime_error case below calls write_file_atomically directly.
Outcome outcome_of(const std::string& path, const std::function<bool(std::FILE*)>& produce) {
    try {
        write_file_atomically(path, produce);
    } catch (const timbre::Error& e) {
        return {e.status(), e.what()};
    }
    return {};
}

TEST(AtomicFile, ReplacesTheWholeFileKeepingItsPermissions) {
    TempDir dir;
    // Fixes the mask so that the mode of a new file is predictable: 0666 without the bits of 022
    // is 0644. The mask belongs to the whole process, so it is put back before the checks.
    const mode_t previous = ::umask(022);
    write_file_atomically(dir.path("new.bin"), [](std::FILE* file) { return writes(file, "fresh"); });
    timbre::test::write_text(dir.path("private.bin"), "old content");
    // 0600 differs from the 0644 a new file gets under this mask, so the later check can tell kept
    // permissions from default ones.
    fs::permissions(dir.path("private.bin"), fs::perms(0600));
    write_file_atomically(dir.path("private.bin"), [](std::FILE* file) { return writes(file, "new"); });
    ::umask(previous);
    EXPECT_EQ(text_of(dir.path("new.bin")), "fresh");
    EXPECT_EQ(fs::status(dir.path("new.bin")).permissions(), fs::perms(0644));
    EXPECT_EQ(text_of(dir.path("private.bin")), "new");
    EXPECT_EQ(fs::status(dir.path("private.bin")).permissions(), fs::perms(0600));
    EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"new.bin", "private.bin"}));
}

// Whatever stops the produce, the old file stays as it was and no temporary
// is left beside it.
TEST(AtomicFile, AFailedProduceLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.path("out.bin");
    timbre::test::write_text(path, "old");
    // 65536 characters, far beyond the 1000-byte limit set below.
    const std::string big(1 << 16, 'x');

    // The callback writes something and then reports failure, so bytes already produced must be
    // thrown away as well.
    const Outcome refused = outcome_of(path, [](std::FILE* file) {
        writes(file, "partial");
        return false;
    });
    EXPECT_EQ(refused.status, TIMBRE_ERROR_IO);
    // rfind with position 0 tests for a prefix. The reason after the colon is left open, since a
    // plain false from the callback names no particular system error.
    EXPECT_EQ(refused.message.rfind("Cannot write " + path + ": ", 0), 0u) << refused.message;

    Outcome too_large;
    {
        // The limit object lives for this block alone, so it is gone before the next write is
        // attempted.
        timbre::reliability::FileSizeLimit limit(1000);
        too_large = outcome_of(path, [&](std::FILE* file) { return writes(file, big.c_str()); });
    }
    EXPECT_EQ(too_large.status, TIMBRE_ERROR_IO);
    // The system's own reason, EFBIG, has to survive any cleanup and reach the message.
    EXPECT_EQ(too_large.message, "Cannot write " + path + ": " + std::strerror(EFBIG));

    // An exception of the callback's own comes out with its type unchanged, not turned into a
    // timbre::Error.
    EXPECT_THROW(write_file_atomically(path, [](std::FILE* file) -> bool {
                     writes(file, "partial");
                     throw std::runtime_error("producer broke");
                 }),
                 std::runtime_error);

    EXPECT_EQ(text_of(path), "old");
    EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.bin"});
}

TEST(AtomicFile, DestinationsThatAreNotRegularFilesAreRefusedAndLeftAlone) {
    TempDir dir;
    fs::create_directory(dir.path("folder"));
    // Nobody reads this pipe, and a blocking open for writing would wait for a reader. The refusal
    // therefore has to come from the file's type, before such an open.
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0666), 0);
    fs::create_symlink(dir.path("folder"), dir.path("link_to_folder"));
    // kind describes what the path leads to, while type is that of the path itself. The two differ
    // for link_to_folder, which is refused as a directory but must still be a symlink afterwards.
    const struct {
        std::string path;
        const char* kind;
        fs::file_type type;
    } cases[] = {
        {dir.path("folder"), "a directory", fs::file_type::directory},
        {dir.path("pipe"), "a pipe", fs::file_type::fifo},
        {"/dev/full", "a device", fs::file_type::character},
        {dir.path("link_to_folder"), "a directory", fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        bool produced = false;
        // The assignment is also the return value, so the callback would report success if it ran;
        // produced staying false proves that the refusal came first.
        const Outcome outcome = outcome_of(c.path, [&](std::FILE*) { return produced = true; });
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_IO) << c.path;
        EXPECT_EQ(outcome.message, "Cannot write " + c.path + ": it is " + c.kind + ", not a regular file");
        EXPECT_FALSE(produced) << c.path;
        // symlink_status doesn't follow links, so a link replaced by a file or folder would be
        // noticed.
        EXPECT_EQ(fs::symlink_status(c.path).type(), c.type) << c.path;
    }
    EXPECT_TRUE(fs::is_empty(dir.path("folder")));
    EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"folder", "link_to_folder", "pipe"}));
}

// A link is followed to its file, which is replaced (or made, for a link to
// nothing yet) through a temporary beside it; the links stay.
TEST(AtomicFile, SymbolicLinksStayAndTheFileTheyNameIsReplaced) {
    TempDir dir;
    fs::create_directory(dir.path("links"));
    fs::create_directory(dir.path("files"));
    timbre::test::write_text(dir.path("files/model.bin"), "old");
    // A relative target is resolved from the link's own folder, links, and not from the working
    // directory. Following it wrongly would miss files/model.bin.
    fs::create_symlink("../files/model.bin", dir.path("links/relative"));
    // Two hops: chained leads to relative, which leads to files/model.bin.
    fs::create_symlink(dir.path("links/relative"), dir.path("links/chained"));
    fs::create_symlink("../files/later.bin", dir.path("links/dangling"));

    write_file_atomically(dir.path("links/chained"), [](std::FILE* file) { return writes(file, "new"); });
    write_file_atomically(dir.path("links/dangling"), [](std::FILE* file) { return writes(file, "made"); });

    EXPECT_EQ(text_of(dir.path("files/model.bin")), "new");
    EXPECT_EQ(text_of(dir.path("files/later.bin")), "made");
    for (const char* link : {"relative", "chained", "dangling"}) {
        EXPECT_TRUE(fs::is_symlink(dir.path(std::string("links/") + link))) << link;
    }
    // The first link must still name the second one, not the file at the end of the chain.
    EXPECT_EQ(fs::read_symlink(dir.path("links/chained")), dir.path("links/relative"));
    EXPECT_EQ(names_in(dir.path("links")), (std::vector<std::string>{"chained", "dangling", "relative"}));
    EXPECT_EQ(names_in(dir.path("files")), (std::vector<std::string>{"later.bin", "model.bin"}));

    // The two links name each other, so following them never reaches a file and the write must end
    // with ELOOP.
    fs::create_symlink("loop_b", dir.path("links/loop_a"));
    fs::create_symlink("loop_a", dir.path("links/loop_b"));
    const Outcome loop = outcome_of(dir.path("links/loop_a"), [](std::FILE* file) { return writes(file, "x"); });
    EXPECT_EQ(loop.status, TIMBRE_ERROR_IO);
    EXPECT_EQ(loop.message, "Cannot write " + dir.path("links/loop_a") + ": " + std::strerror(ELOOP));
}

TEST(AtomicFile, AMissingFolderOrAnEmptyPathIsNoSuchFile) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.root()); // where an empty path's temporary would go
    // Both paths must fail with ENOENT. For the empty one the message has nothing between "Cannot
    // write " and the colon.
    for (const std::string& path : {dir.path("no/such/folder/out.bin"), std::string()}) {
        const Outcome absent = outcome_of(path, [](std::FILE* file) { return writes(file, "x"); });
        EXPECT_EQ(absent.status, TIMBRE_ERROR_IO) << path;
        EXPECT_EQ(absent.message, "Cannot write " + path + ": " + std::strerror(ENOENT));
    }
    // The working directory is shared by the whole process, so it is restored before dir is
    // destroyed and its folder goes away.
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(dir.root()));
}

} // namespace
