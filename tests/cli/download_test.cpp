// timbre download (and a model option given a hub name) against a stand-in
// for the hub: the cache's layout, no transfer when the file is there, a
// transfer killed midway resumed, offline use, refused hashes and failures
// that name what failed.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/hub_fixture.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_command;
using test::TempDir;

// The name is also written out in the request prefixes and in the --wrong-hash flags further down,
// so those must change together with it.
constexpr const char* kRepository = "acme/voice-model";
// Large enough to be cut on purpose: the file size limit and the kill at half, 1,500,000 bytes,
// both fall well inside the transfer.
constexpr size_t kWeightBytes = 3'000'000;

// The first word a shell command prints.
std::string first_word(const std::string& command) {
    // Uses EXPECT because the function returns a value and ASSERT needs a void function. A failed
    // command is recorded, and the caller goes on with whatever was printed. Output without a
    // blank or line break is returned whole.
    std::string output;
    EXPECT_EQ(run_command(command, &output), 0) << command;
    return output.substr(0, output.find_first_of(" \n"));
}

// sha256sum prints the hash before the path, so the first word is the hash. The cache names the
// blob of a large file by it.
std::string sha256_of(const std::string& path) { return first_word("sha256sum " + quoted(path)); }

// Git's hash of a file's blob, the hub's ETag of a small file.
std::string git_blob_hash_of(const std::string& path) {
    // Git hashes the word blob, the size in decimal and a zero byte ahead of the content. For the
    // seven bytes of config.json the hashed text starts with "blob 7" and that zero byte. The
    // doubled backslash leaves the octal escape for the shell's printf to turn into the zero byte.
    return first_word("{ printf 'blob %d\\000' $(stat -c %s " + quoted(path) + "); cat " + quoted(path) +
                      "; } | sha1sum");
}

// The commit the stand-in gives every revision of a repository.
std::string commit_of(const std::string& repository) { return first_word("printf %s " + quoted(repository) + " | sha1sum"); }

// Turns "acme/voice-model" into "models--acme--voice-model" below the cache's root. The name must
// hold a slash, as both halves are cut at the first one.
std::string repository_folder(const TempDir& cache, const std::string& repository) {
    return cache.path("models--" + repository.substr(0, repository.find('/')) + "--" +
                      repository.substr(repository.find('/') + 1));
}

// The tool's exit status; `out` gets its standard output, `err` the rest.
int run_tool(const std::string& command, std::string& out, std::string& err, const TempDir& scratch) {
    // The redirection sits inside the braces, so standard output goes to the file and run_command
    // collects what is left, the error stream. The file is overwritten by each run, so it holds
    // the output of the latest one.
    const std::string stdout_path = scratch.path("stdout");
    const int status = run_command("{ " + command + " > " + quoted(stdout_path) + "; }", &err);
    out = file_text(stdout_path);
    return status;
}

// Searching backwards from position 0 can match at the start of the line and nowhere else, which
// makes this a prefix test. The order of the log is kept.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

class Download : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a hub
    // that is not there.
    void SetUp() override { ASSERT_TRUE(server_.started()) << "the stand-in hub did not start"; }

    // A model folder of the hub's kind: a small config.json and large weights.
    void add_model(const std::string& repository, const std::string& weights_name = "model.safetensors") {
        // The two files take the two kinds of ETag: this small one is named by its Git blob hash,
        // the weights by their SHA-256.
        server_.add(repository, "config.json", {'{', '"', 'a', '"', ':', '1', '}'});
        server_.add(repository, weights_name, pseudo_random_bytes(kWeightBytes, 7));
    }
    // The path of the hub's own copy, against which the cached bytes and blob names are compared.
    std::string served(const std::string& repository, const std::string& file) const {
        return server_.root() + "/" + repository + "/" + file;
    }
    // The second parameter carries extra environment settings for the run, such as
    // HF_HUB_OFFLINE=1.
    std::string command(const std::vector<std::string>& arguments, const std::string& more = "") const {
        return hub_command(server_.endpoint(), cache_.root(), arguments, more);
    }

    explicit Download(const std::string& flags = "") : server_(flags) {}

    HubServer server_;
    TempDir cache_;
    // Kept apart from the cache, so that the captured output never shows up among the cached
    // files.
    TempDir scratch_;
};

// Checks the layout piece by piece: the ref holds the commit, the snapshot folder is named by that
// commit, and its entries are links into the blobs folder, where files are named by their hash.
TEST_F(Download, LaysOutTheCacheAsTheHubClientDoes) {
    add_model(kRepository);
    std::string out, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), out, err, scratch_), 0) << err;

    const std::string repository = repository_folder(cache_, kRepository);
    const std::string commit = commit_of(kRepository);
    EXPECT_EQ(file_text(repository + "/refs/main"), commit); // no line break, as the hub's client writes it
    const std::string snapshot = repository + "/snapshots/" + commit;
    EXPECT_EQ(out, snapshot + "\n");
    // The link is relative to the snapshot folder: two steps up from snapshots/<commit> lead to
    // the repository's folder, and from there into blobs. Such links stay valid when the whole
    // cache is moved.
    EXPECT_EQ(fs::read_symlink(snapshot + "/config.json").string(),
              "../../blobs/" + git_blob_hash_of(served(kRepository, "config.json")));
    EXPECT_EQ(fs::read_symlink(snapshot + "/model.safetensors").string(),
              "../../blobs/" + sha256_of(served(kRepository, "model.safetensors")));
    EXPECT_EQ(read_bytes(snapshot + "/model.safetensors"), read_bytes(served(kRepository, "model.safetensors")));
    EXPECT_EQ(read_bytes(snapshot + "/config.json"), read_bytes(served(kRepository, "config.json")));
    // A finished download must have renamed or removed its partial files; one left over would look
    // like a transfer to resume.
    for (const auto& entry : fs::directory_iterator(repository + "/blobs")) {
        EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
    }
    // This first line is what marks a folder as a cache for backup tools that honour CACHEDIR.TAG.
    // More text may follow it, hence the prefix test.
    EXPECT_EQ(file_text(cache_.path("CACHEDIR.TAG")).rfind("Signature: 8a477f597d28d172789f06886806bc55\n", 0), 0u);
}

TEST_F(Download, SecondRunTransfersNothing) {
    add_model(kRepository);
    std::string first, second, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), first, err, scratch_), 0) << err;
    const std::string blob = repository_folder(cache_, kRepository) + "/blobs/" +
                             sha256_of(served(kRepository, "model.safetensors"));
    // Noted before the second run, so that a rewrite of the blob with identical bytes would still
    // be noticed.
    const auto written = fs::last_write_time(blob);
    // Shows that the log does record transfers, without which the check on the second run would
    // prove little. It also takes the first run's requests out of the log.
    EXPECT_FALSE(lines_starting(server_.take_requests(), "GET ").empty());

    ASSERT_EQ(run_tool(command({"download", kRepository}), second, err, scratch_), 0) << err;
    const std::vector<std::string> requests = server_.take_requests();
    // The counts are equal exactly when no request was of another kind than HEAD. An empty log
    // would pass as well.
    EXPECT_EQ(lines_starting(requests, "HEAD ").size(), requests.size()) << "only descriptions were asked for";
    EXPECT_EQ(second, first);
    EXPECT_EQ(fs::last_write_time(blob), written);
}

TEST_F(Download, OfflineServesTheCacheAndNamesWhatIsMissing) {
    add_model(kRepository);
    std::string online, offline, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), online, err, scratch_), 0) << err;
    // Drops the requests of the online run, so that the check for an empty log below speaks of the
    // offline runs alone.
    server_.take_requests();

    ASSERT_EQ(run_tool(command({"download", kRepository}, "HF_HUB_OFFLINE=1"), offline, err, scratch_), 0) << err;
    EXPECT_EQ(offline, online);

    // The hub does hold this model, so the failure can come only from being offline, and the
    // message has to name the repository, the file and the setting responsible.
    add_model("acme/other-model");
    EXPECT_EQ(run_tool(command({"download", "acme/other-model"}, "HF_HUB_OFFLINE=1"), offline, err, scratch_), 1);
    EXPECT_NE(err.find("acme/other-model"), std::string::npos) << err;
    EXPECT_NE(err.find("config.json"), std::string::npos) << err;
    EXPECT_NE(err.find("HF_HUB_OFFLINE"), std::string::npos) << err;
    EXPECT_TRUE(server_.take_requests().empty()) << "offline, nothing is asked";
    // A refused download must not leave an empty repository folder behind.
    EXPECT_FALSE(fs::exists(repository_folder(cache_, "acme/other-model")));
}

TEST_F(Download, FallsBackToTheFrameworkCheckpoint) {
    add_model("acme/old-model", "pytorch_model.bin");
    std::string out, err;
    ASSERT_EQ(run_tool(command({"download", "acme/old-model"}), out, err, scratch_), 0) << err;
    // The tool prints the snapshot folder followed by a line break, which is cut off to get a
    // usable path.
    const std::string folder = out.substr(0, out.find('\n'));
    EXPECT_EQ(read_bytes(folder + "/pytorch_model.bin"), read_bytes(served("acme/old-model", "pytorch_model.bin")));
    EXPECT_FALSE(fs::exists(folder + "/model.safetensors"));

    // With neither kind of weights on the hub, the message must name both files that were tried
    // and the status, not just the last attempt.
    server_.add("acme/no-weights", "config.json", {'{', '}'});
    EXPECT_EQ(run_tool(command({"download", "acme/no-weights"}), out, err, scratch_), 1);
    EXPECT_NE(err.find("model.safetensors"), std::string::npos) << err;
    EXPECT_NE(err.find("pytorch_model.bin"), std::string::npos) << err;
    EXPECT_NE(err.find("404"), std::string::npos) << err;
}

// One failing download and the three texts its message must hold.
struct Failure {
    const char* repository;
    const char* file;
    bool reachable; // else the hub's address is a closed port
    // The HTTP status as text, or the address when no HTTP answer can come.
    const char* status;
};

TEST_F(Download, FailuresNameTheRepositoryTheFileAndTheStatus) {
    add_model(kRepository);
    // The repository is added although it will be refused: its config.json exists, so a 403 cannot
    // be mistaken for a missing file.
    add_model("acme/private-model");
    const Failure failures[] = {
        {"acme/private-model", "config.json", true, "403"},
        {kRepository, "absent.bin", true, "404"},
        {kRepository, "config.json", false, "127.0.0.1:1"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(std::string(failure.repository) + " " + failure.file);
        std::string out, err;
        const std::string endpoint = failure.reachable ? server_.endpoint() : "http://127.0.0.1:1";
        EXPECT_EQ(run_tool(hub_command(endpoint, cache_.root(), {"download", failure.repository, failure.file}), out,
                           err, scratch_),
                  1);
        EXPECT_NE(err.find(failure.repository), std::string::npos) << err;
        EXPECT_NE(err.find(failure.file), std::string::npos) << err;
        EXPECT_NE(err.find(failure.status), std::string::npos) << err;
        // Standard output carries the path on success. A script that captures it must get nothing
        // from a failed run.
        EXPECT_TRUE(out.empty()) << out;
    }
}

TEST_F(Download, AFailedWriteKeepsThePartForTheNextRun) {
    add_model(kRepository);
    const std::string blob = repository_folder(cache_, kRepository) + "/blobs/" +
                             sha256_of(served(kRepository, "model.safetensors"));
    // At most 100 blocks a file, and the signal of a longer write ignored:
    // the write fails as on a full disk.
    std::string out, err;
    // Ignoring the signal makes the write fail with EFBIG instead of killing the tool. The ignored
    // signal and the limit both survive exec, so they hold for the tool itself. With blocks of 512
    // bytes the limit is 51,200 bytes, with blocks of 1024 it is 102,400; either way it is far
    // below the 3,000,000 of the weights.
    const std::string limited = "sh -c " + quoted("trap '' XFSZ; ulimit -f 100; exec " +
                                                  command({"download", kRepository, "model.safetensors"}));
    EXPECT_EQ(run_tool(limited, out, err, scratch_), 1);
    EXPECT_NE(err.find("model.safetensors"), std::string::npos) << err;
    EXPECT_NE(err.find(kRepository), std::string::npos) << err;
    // The system's own text for the error must reach the user, not just a general remark that the
    // write failed.
    EXPECT_NE(err.find(std::strerror(EFBIG)), std::string::npos) << err;
    // Must be fatal, because file_size throws when the file is absent.
    ASSERT_TRUE(fs::exists(blob + ".incomplete"));
    EXPECT_LT(fs::file_size(blob + ".incomplete"), kWeightBytes);
    EXPECT_FALSE(fs::exists(blob));

    server_.take_requests();
    ASSERT_EQ(run_tool(command({"download", kRepository}), out, err, scratch_), 0) << err;
    EXPECT_EQ(read_bytes(blob), read_bytes(served(kRepository, "model.safetensors")));
    // The "bytes=" in the logged request shows that a range was asked for, so the kept part was
    // continued and not fetched again from the start.
    EXPECT_FALSE(lines_starting(server_.take_requests(), "GET /lfs/acme/voice-model/model.safetensors bytes=").empty());
}

TEST_F(Download, ModelOptionTakesAHubName) {
    add_model(kRepository);
    // A folder of its own for the recording and the output, so that neither lies in the cache
    // under test.
    TempDir inputs;
    write_test_wav(inputs.path("in.wav"), 16000, 16000, 220.0);
    std::string out, err;
    // Offline with nothing cached: the name is refused before any load.
    EXPECT_EQ(run_tool(command({"features", inputs.path("in.wav"), inputs.path("out.npy"), "--wavlm", kRepository},
                               "HF_HUB_OFFLINE=1"),
                       out, err, scratch_),
              1);
    EXPECT_NE(err.find(kRepository), std::string::npos) << err;
    EXPECT_NE(err.find("HF_HUB_OFFLINE"), std::string::npos) << err;
    // Online: the model folder's files come into the cache for the load.
    run_tool(command({"features", inputs.path("in.wav"), inputs.path("out.npy"), "--wavlm", kRepository}), out, err,
             scratch_);
    // The status of the online run is left unchecked, since the weights are pseudo-random bytes
    // and no real model. What counts is that both files arrived in the cache unchanged.
    const std::string snapshot = repository_folder(cache_, kRepository) + "/snapshots/" + commit_of(kRepository);
    EXPECT_EQ(read_bytes(snapshot + "/model.safetensors"), read_bytes(served(kRepository, "model.safetensors")));
    EXPECT_EQ(read_bytes(snapshot + "/config.json"), read_bytes(served(kRepository, "config.json")));
}

// Both kinds of ETag: the SHA-256 of a large file's bytes, the Git blob hash of a small one.
class DownloadWithWrongHashes : public Download {
protected:
    DownloadWithWrongHashes()
        : Download("--wrong-hash acme/voice-model/model.safetensors --wrong-hash acme/voice-model/config.json") {}
};

// The two files are fetched one at a time into the same cache, so each round also shows that the
// round before it left nothing.
TEST_F(DownloadWithWrongHashes, AreRefusedAndNothingIsKept) {
    add_model(kRepository);
    for (const char* file : {"model.safetensors", "config.json"}) {
        SCOPED_TRACE(file);
        std::string out, err;
        EXPECT_EQ(run_tool(command({"download", kRepository, file}), out, err, scratch_), 1);
        EXPECT_NE(err.find(file), std::string::npos) << err;
        EXPECT_NE(err.find(kRepository), std::string::npos) << err;
        const std::string repository = repository_folder(cache_, kRepository);
        EXPECT_FALSE(fs::exists(repository + "/snapshots/" + commit_of(kRepository) + "/" + file));
        // is_empty throws if the folder does not exist, so this also expects the tool to have
        // created blobs before refusing the content.
        EXPECT_TRUE(fs::is_empty(repository + "/blobs")) << "neither the blob nor a part of it stays";
    }
}

class DownloadThrottled : public Download {
protected:
    DownloadThrottled() : Download("--throttle") {}
};

TEST_F(DownloadThrottled, KilledAtHalfResumesToTheRightBytes) {
    add_model(kRepository);
    const std::string blob = repository_folder(cache_, kRepository) + "/blobs/" +
                             sha256_of(served(kRepository, "model.safetensors"));
    // Started in the background, because the test has to watch the partial file grow while the
    // tool runs.
    const pid_t tool = spawn_shell(command({"download", kRepository}) + " > /dev/null 2>&1");
    ASSERT_GT(tool, 0);
    // A limit for a transfer that hangs: the loop then ends, and the size checks after it fail
    // instead of the test waiting forever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    // The partial file does not exist at first. The form of file_size with an error code does not
    // throw then, but its return value is the largest possible number, which would end the wait at
    // once; so an error counts as size 0.
    const auto part_size = [&] {
        std::error_code absent;
        const auto size = fs::file_size(blob + ".incomplete", absent);
        return absent ? 0 : size;
    };
    while (part_size() < kWeightBytes / 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // SIGKILL cannot be caught, so the tool gets no chance to tidy up or flush. The next run has
    // to work from whatever is on disk.
    stop(tool, SIGKILL);
    // These two bounds prove that the kill came in the second half of the transfer and before its
    // end; otherwise the resume below would test nothing.
    ASSERT_GE(fs::file_size(blob + ".incomplete"), kWeightBytes / 2);
    ASSERT_LT(fs::file_size(blob + ".incomplete"), kWeightBytes) << "the transfer was not cut";
    EXPECT_FALSE(fs::exists(blob));
    // Measured after the tool has stopped, so the size can no longer change and must match the
    // offset of the next request exactly.
    const size_t kept = fs::file_size(blob + ".incomplete");

    server_.take_requests();
    std::string out, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), out, err, scratch_), 0) << err;
    EXPECT_EQ(read_bytes(blob), read_bytes(served(kRepository, "model.safetensors")));
    EXPECT_FALSE(fs::exists(blob + ".incomplete"));
    const auto resumed = lines_starting(server_.take_requests(), "GET /lfs/acme/voice-model/model.safetensors bytes=");
    ASSERT_EQ(resumed.size(), 1u);
    // Offsets count from 0, so the number of bytes kept is also the offset of the first missing
    // one. With 1,600,000 bytes kept the request must end in "bytes=1600000-", open towards the
    // end of the file.
    EXPECT_EQ(resumed[0], "GET /lfs/acme/voice-model/model.safetensors bytes=" + std::to_string(kept) + "-");
}

// The hub's own Python client, where the PyTorch 2 virtual environment has it.
class DownloadBesideTheHubClient : public Download {
protected:
    void SetUp() override {
        // Starts with the base checks, then skips the test where the client cannot be imported, as
        // the client is optional on a machine.
        Download::SetUp();
        if (run_command(quoted(TIMBRE_HUB_CLIENT_PYTHON) + " -c 'import huggingface_hub'") != 0) {
            GTEST_SKIP() << TIMBRE_HUB_CLIENT_PYTHON << " lacks huggingface_hub (scripts/install-torch.sh installs it)";
        }
    }
    // The path hf_hub_download gives for FILE of REPOSITORY.
    std::string client_download(const std::string& repository, const std::string& file) {
        std::string out, err;
        // The names go into single-quoted Python strings as they are, so they must not hold a
        // quote. The shell quoting of the whole script is done separately below.
        const std::string script =
            "from huggingface_hub import hf_hub_download; print(hf_hub_download('" + repository + "', '" + file + "'))";
        // The client gets the same endpoint and cache as the tool through its environment; without
        // that the two would not share any files.
        EXPECT_EQ(run_tool(hub_environment(server_.endpoint(), cache_.root()) + " " + quoted(TIMBRE_HUB_CLIENT_PYTHON) +
                               " -c " + quoted(script),
                           out, err, scratch_),
                  0)
            << err;
        return out.substr(0, out.find('\n'));
    }
    // No request of the stand-in's log fetched bytes of REPOSITORY.
    void expect_nothing_fetched_of(const std::string& repository) {
        // Looks at GET requests and lets HEAD pass, because asking for a file's description is
        // allowed when it is already cached. Reading the log also takes the requests out of it.
        for (const auto& request : lines_starting(server_.take_requests(), "GET ")) {
            EXPECT_EQ(request.find(repository), std::string::npos) << "fetched again: " << request;
        }
    }
};

TEST_F(DownloadBesideTheHubClient, FindsWhatTheToolFetched) {
    add_model(kRepository);
    std::string out, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), out, err, scratch_), 0) << err;
    const std::string folder = out.substr(0, out.find('\n'));
    // Removes the tool's own transfers, so that a GET found later must come from the client.
    server_.take_requests();
    // Equal paths show that the client resolved the same commit and snapshot folder, not merely
    // that it found equal bytes somewhere.
    EXPECT_EQ(client_download(kRepository, "model.safetensors"), folder + "/model.safetensors");
    EXPECT_EQ(client_download(kRepository, "config.json"), folder + "/config.json");
    expect_nothing_fetched_of(kRepository);
}

TEST_F(DownloadBesideTheHubClient, ToolFindsWhatTheClientFetched) {
    add_model(kRepository);
    const std::string weights = client_download(kRepository, "model.safetensors");
    client_download(kRepository, "config.json");
    server_.take_requests();
    std::string out, err;
    ASSERT_EQ(run_tool(command({"download", kRepository}), out, err, scratch_), 0) << err;
    // The client gives the path of the file inside the snapshot, the tool the folder. Taking the
    // parent does not follow the link, so it stays in the snapshot and does not lead into blobs.
    EXPECT_EQ(out, fs::path(weights).parent_path().string() + "\n");
    expect_nothing_fetched_of(kRepository);
}

} // namespace
} // namespace timbre::cli_test
