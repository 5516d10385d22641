/*
 * Exercises write_output_file, which treats a destination by its type. A regular file, or a path
 * with nothing there yet, is written through a temporary and replaced as a whole; a pipe or
 * character device receives the bytes directly; directories and sockets are refused before the
 * callback runs. Most checks go through outcome_of, which turns a timbre::Error into a comparable
 * status and message, and then look at the folder's entries and their types.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/output_file.h"
#include "base/status.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace {

using timbre::write_output_file;
using timbre::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator returns entries in no defined order; sorting lets the tests compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const std::string& path) {
    const auto bytes = timbre::test::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A negative result from fputs means failure. Short texts usually just fill the stdio buffer, so a
// write error may appear only when the stream is flushed or closed.
bool writes(std::FILE* file, const char* text) { return std::fputs(text, file) >= 0; }

// Left at its defaults when nothing was thrown, which is what the pipe and /dev/null checks
// expect.
struct Outcome {
    TimbreStatus status = TIMBRE_OK;
    std::string message = "no failure";
};

// Other exception types aren't caught here, so they reach the test as they are.
Outcome outcome_of(const std::string& path, const std::function<bool(std::FILE*)>& produce) {
    try {
        write_output_file(path, produce);
    } catch (const timbre::Error& e) {
        return {e.status(), e.what()};
    }
    return {};
}

TEST(OutputFile, ReplacesTheWholeFileKeepingItsPermissions) {
    TempDir dir;
    // With this mask a new file created as 0666 ends up as 0644, whatever mask the test was
    // started with. The old mask is restored because it applies to the whole process.
    const mode_t previous = ::umask(022);
    write_output_file(dir.path("new.bin"), [](std::FILE* file) { return writes(file, "fresh"); });
    timbre::test::write_text(dir.path("private.bin"), "old content");
    // Chosen to differ from the 0644 of a new file. A replacement that forgot to copy the old mode
    // would be seen in the check below.
    fs::permissions(dir.path("private.bin"), fs::perms(0600));
    write_output_file(dir.path("private.bin"), [](std::FILE* file) { return writes(file, "new"); });
    ::umask(previous);
    EXPECT_EQ(text_of(dir.path("new.bin")), "fresh");
    EXPECT_EQ(fs::status(dir.path("new.bin")).permissions(), fs::perms(0644));
    EXPECT_EQ(text_of(dir.path("private.bin")), "new");
    EXPECT_EQ(fs::status(dir.path("private.bin")).permissions(), fs::perms(0600));
    // An exact list, so a temporary left by either write would fail the test.
    EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"new.bin", "private.bin"}));
}

// Whatever stops the produce, the old file stays as it was and no temporary
// is left beside it.
TEST(OutputFile, AFailedProduceLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.path("out.bin");
    timbre::test::write_text(path, "old");
    // 65536 bytes, so the 1000-byte limit below is certain to be exceeded.
    const std::string big(1 << 16, 'x');

    // Failure is reported after some bytes were written, so the old content survives only if those
    // bytes went somewhere else.
    const Outcome refused = outcome_of(path, [](std::FILE* file) {
        writes(file, "partial");
        return false;
    });
    EXPECT_EQ(refused.status, TIMBRE_ERROR_IO);
    // Compares the beginning of the message alone, because a callback that just returns false
    // gives no definite system reason.
    EXPECT_EQ(refused.message.rfind("Cannot write " + path + ": ", 0), 0u) << refused.message;

    Outcome too_large;
    {
        // Scoped to this block, so the limit object is destroyed before the last case writes
        // again.
        timbre::reliability::FileSizeLimit limit(1000);
        too_large = outcome_of(path, [&](std::FILE* file) { return writes(file, big.c_str()); });
    }
    EXPECT_EQ(too_large.status, TIMBRE_ERROR_IO);
    EXPECT_EQ(too_large.message, "Cannot write " + path + ": " + std::strerror(EFBIG));

    // The callback's exception must arrive as a runtime_error, while the temporary is still
    // cleaned up on the way out.
    EXPECT_THROW(write_output_file(path, [](std::FILE* file) -> bool {
                     writes(file, "partial");
                     throw std::runtime_error("producer broke");
                 }),
                 std::runtime_error);

    // Checked once after three different failures: a refusal, a system error and an exception.
    EXPECT_EQ(text_of(path), "old");
    EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, DestinationsThatAreNeitherFilesNorStreamsAreRefusedAndLeftAlone) {
    TempDir dir;
    fs::create_directory(dir.path("folder"));
    fs::create_symlink(dir.path("folder"), dir.path("link_to_folder"));
    // Binding a Unix socket to a path creates a socket entry in the folder. That is all this test
    // needs, so nothing listens or connects.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.path("socket");
    // Strictly less, to leave room for the terminating zero that strcpy adds. sun_path is a small
    // fixed array, so a long temporary path would not fit.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The message names what the path leads to, but type is what the path itself must still be.
    // link_to_folder is therefore reported as a directory and checked as a symlink.
    const struct {
        std::string path;
        const char* kind;
        fs::file_type type;
    } cases[] = {
        {dir.path("folder"), "a directory", fs::file_type::directory},
        {dir.path("link_to_folder"), "a directory", fs::file_type::symlink},
        {socket_path, "a socket", fs::file_type::socket},
    };
    for (const auto& c : cases) {
        bool produced = false;
        // Assigns and returns true at once, so produced shows whether the callback was ever
        // called.
        const Outcome outcome = outcome_of(c.path, [&](std::FILE*) { return produced = true; });
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_IO) << c.path;
        EXPECT_EQ(outcome.message, "Cannot write " + c.path + ": it is " + c.kind +
                                       ", not a regular file, a character device or a pipe");
        EXPECT_FALSE(produced) << c.path;
        EXPECT_EQ(fs::symlink_status(c.path).type(), c.type) << c.path;
    }
    ::close(listener);
    EXPECT_TRUE(fs::is_empty(dir.path("folder")));
    // Closing a bound socket doesn't remove its entry, so "socket" is still listed.
    EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"folder", "link_to_folder", "socket"}));
}

// Devices and pipes take the bytes straight through: nothing is made beside
// them, they stay what they are, and a device's own failure is reported.
TEST(OutputFile, DevicesAndPipesAreWrittenStraightThrough) {
    TempDir dir;
    const std::string fifo = dir.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The write goes through this link, so the test also covers following a link to something that
    // isn't a regular file.
    fs::create_symlink(fifo, dir.path("link_to_pipe"));
    std::string received;
    // Opening a pipe normally waits for the other end, so reading and writing in one thread would
    // block. The reader gets its own.
    std::thread reader([&] { received = text_of(fifo); });
    const Outcome piped = outcome_of(dir.path("link_to_pipe"), [](std::FILE* file) { return writes(file, "through"); });
    // The reader finishes when the writer closes its end. Only after the join may received be read
    // here.
    reader.join();
    EXPECT_EQ(piped.status, TIMBRE_OK) << piped.message;
    EXPECT_EQ(received, "through");
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::symlink_status(dir.path("link_to_pipe")).type(), fs::file_type::symlink);
    EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"link_to_pipe", "pipe"}));

    bool produced = false;
    // Returns the result of the write and also records it, so the check below proves that the
    // callback ran and that its write was accepted.
    const Outcome discarded = outcome_of("/dev/null", [&](std::FILE* file) { return produced = writes(file, "gone"); });
    EXPECT_EQ(discarded.status, TIMBRE_OK) << discarded.message;
    EXPECT_TRUE(produced);
    EXPECT_EQ(fs::symlink_status("/dev/null").type(), fs::file_type::character);

    // /dev/full fails writes with ENOSPC. This text is larger than a usual stdio buffer, so the
    // error can already appear inside the callback, and its reason must still be the one in the
    // message.
    const std::string big(1 << 16, 'x');
    const Outcome full = outcome_of("/dev/full", [&](std::FILE* file) { return writes(file, big.c_str()); });
    EXPECT_EQ(full.status, TIMBRE_ERROR_IO);
    EXPECT_EQ(full.message, std::string("Cannot write /dev/full: ") + std::strerror(ENOSPC));
    EXPECT_EQ(fs::symlink_status("/dev/full").type(), fs::file_type::character);
}

// A link is followed to its file, which is replaced (or made, for a link to
// nothing yet) through a temporary beside it; the links stay.
TEST(OutputFile, SymbolicLinksStayAndTheFileTheyNameIsReplaced) {
    TempDir dir;
    fs::create_directory(dir.path("links"));
    fs::create_directory(dir.path("files"));
    timbre::test::write_text(dir.path("files/model.bin"), "old");
    // Resolved from the folder that holds the link, so it leads from links to files/model.bin.
    fs::create_symlink("../files/model.bin", dir.path("links/relative"));
    fs::create_symlink(dir.path("links/relative"), dir.path("links/chained"));
    // Its target doesn't exist yet, so the write has to create files/later.bin and not replace the
    // link.
    fs::create_symlink("../files/later.bin", dir.path("links/dangling"));

    write_output_file(dir.path("links/chained"), [](std::FILE* file) { return writes(file, "new"); });
    write_output_file(dir.path("links/dangling"), [](std::FILE* file) { return writes(file, "made"); });

    EXPECT_EQ(text_of(dir.path("files/model.bin")), "new");
    EXPECT_EQ(text_of(dir.path("files/later.bin")), "made");
    for (const char* link : {"relative", "chained", "dangling"}) {
        EXPECT_TRUE(fs::is_symlink(dir.path(std::string("links/") + link))) << link;
    }
    // The chain keeps its shape: chained still points to relative and not straight to the file.
    EXPECT_EQ(fs::read_symlink(dir.path("links/chained")), dir.path("links/relative"));
    // Neither folder may hold extra names, so a temporary left beside the links or beside the
    // files would be found.
    EXPECT_EQ(names_in(dir.path("links")), (std::vector<std::string>{"chained", "dangling", "relative"}));
    EXPECT_EQ(names_in(dir.path("files")), (std::vector<std::string>{"later.bin", "model.bin"}));

    // loop_a and loop_b name each other, so the path has no end and the error must be ELOOP.
    fs::create_symlink("loop_b", dir.path("links/loop_a"));
    fs::create_symlink("loop_a", dir.path("links/loop_b"));
    const Outcome loop = outcome_of(dir.path("links/loop_a"), [](std::FILE* file) { return writes(file, "x"); });
    EXPECT_EQ(loop.status, TIMBRE_ERROR_IO);
    EXPECT_EQ(loop.message, "Cannot write " + dir.path("links/loop_a") + ": " + std::strerror(ELOOP));
}

TEST(OutputFile, AMissingFolderOrAnEmptyPathIsNoSuchFile) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.root()); // where an empty path's temporary would go
    // A missing parent folder isn't created for the caller, and an empty path is treated the same
    // way; both give ENOENT.
    for (const std::string& path : {dir.path("no/such/folder/out.bin"), std::string()}) {
        const Outcome absent = outcome_of(path, [](std::FILE* file) { return writes(file, "x"); });
        EXPECT_EQ(absent.status, TIMBRE_ERROR_IO) << path;
        EXPECT_EQ(absent.message, "Cannot write " + path + ": " + std::strerror(ENOENT));
    }
    // Leaves the folder before dir is destroyed, so later tests don't run in a working directory
    // that is gone.
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(dir.root()));
}

} // namespace
