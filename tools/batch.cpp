/*
 * Turns the inputs of a command into jobs, drops those that need not or cannot run, and runs the
 * rest one after another. The calls go in order: batch_inputs, batch_jobs, then a Batch with
 * prepare, run and summary. prepare and run add to the same counters, so an input found unreadable
 * before the run fails the batch just as a failed job does. An interrupt is looked at between
 * jobs, and summary gives it precedence over the counts.
 */
#include "batch.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "file_checks.h"
#include "interrupt.h"
#include "progress.h"
#include "standard_streams.h"

namespace timbre::cli {

std::vector<Option> batch_options() {
    return {
        {"--out-dir", "DIR", "write each output into DIR, named after its input (the positionals are all inputs)"},
        {"--list", "FILE", "more inputs, one path a line (with --out-dir)"},
        {"--overwrite", nullptr, "replace outputs that exist (else they are skipped, so a stopped batch resumes)"},
    };
}

namespace {

// The most a list is read, and the longest line it may have: a list is
// paths, and /dev/zero given as one has no end and no lines.
constexpr size_t kMaxListBytes = size_t{64} << 20;
constexpr size_t kMaxListLine = 4096;

// Reads byte by byte so that both limits apply before `line` can grow: a file without newlines
// stops at the line limit and not when memory runs out. On failure `inputs` may already hold the
// earlier lines.
bool read_list(const std::string& list, std::vector<std::string>& inputs, std::string& error) {
    std::ifstream in(list, std::ios::binary);
    std::string line;
    size_t total = 0;
    size_t number = 1;
    for (char c; in.get(c);) {
        // Newlines count too: byte 67108864 (64 MiB) is still accepted and the next one fails.
        if (++total > kMaxListBytes) {
            error = "input list '" + list + "' holds more than " + std::to_string(kMaxListBytes >> 20) +
                    " MiB, the most read of a list of paths";
            return false;
        }
        if (c != '\n') {
            if (line.size() == kMaxListLine) {
                error = "line " + std::to_string(number) + " of input list '" + list + "' is longer than " +
                        std::to_string(kMaxListLine) + " bytes: no path is that long";
                return false;
            }
            line.push_back(c);
            continue;
        }
        // Lists with CRLF line ends work: "a.wav\r\n" gives "a.wav", and a line of "\r" alone
        // becomes empty and is skipped below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            inputs.push_back(line);
        }
        line.clear();
        // Blank lines are counted as well, so the number in the message is the line's place in the
        // file.
        ++number;
    }
    // The loop ends both at the end of the file and on a read error; bad() tells the error apart.
    if (in.bad()) {
        error = "cannot read input list '" + list + "'";
        return false;
    }
    if (!line.empty()) {
        inputs.push_back(line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
    }
    return true;
}

} // namespace

bool batch_inputs(const ParsedArgs& parsed, const std::vector<std::string>& positional,
                  std::vector<std::string>& inputs, std::string& error) {
    // Positional inputs come first and the list's lines follow in file order, which is also the
    // order of the jobs.
    inputs = positional;
    if (parsed.has("--list")) {
        const std::string list = parsed.value("--list");
        if (!check_readable_file(list, "input list", error) || !read_list(list, inputs, error)) {
            return false;
        }
    }
    if (inputs.empty()) {
        error = "no inputs: give them after the options or in --list FILE";
        return false;
    }
    return true;
}

bool batch_jobs(const std::string& folder, const std::vector<std::string>& inputs, const std::string& extension,
                std::vector<BatchJob>& jobs, std::string& error) {
    // With an error_code the check returns false for a missing folder instead of throwing.
    std::error_code code;
    if (!std::filesystem::is_directory(folder, code)) {
        error = "--out-dir '" + folder + "' is not a folder";
        return false;
    }
    // Maps each output to the input that claimed it first. The folders of inputs are dropped, so
    // a/x.wav and b/x.flac both name DIR/x.wav and are refused.
    std::map<std::string, std::string> writer_of;
    for (const std::string& input : inputs) {
        if (is_standard_stream(input)) {
            error = "a batch reads files, not standard input";
            return false;
        }
        const std::string output =
            (std::filesystem::path(folder) / std::filesystem::path(input).filename().replace_extension(extension))
                .string();
        const auto [earlier, fresh] = writer_of.emplace(output, input);
        if (!fresh) {
            error = "'" + earlier->second + "' and '" + input + "' would both write " + output;
            return false;
        }
        // --out-dir the inputs' own folder: outputs of the inputs' names would replace them.
        if (!check_output_is_no_input(output, inputs, error)) {
            error = "--out-dir '" + folder + "' holds the inputs and names outputs as they are named: " + error;
            return false;
        }
        jobs.push_back({input, output});
    }
    return true;
}

Batch::Batch(std::vector<BatchJob> jobs, bool skip_existing, std::string input_what)
    : jobs_(std::move(jobs)), skip_existing_(skip_existing), input_what_(std::move(input_what)) {}

// The order of the tests matters. A folder also exists, so it must be caught before the skip test
// or it would pass for finished work. The skip comes before the input check, so a finished job
// whose source has since been removed counts as skipped, not failed.
size_t Batch::prepare() {
    std::vector<BatchJob> left;
    for (const BatchJob& job : jobs_) {
        std::error_code code;
        std::string error;
        if (std::filesystem::is_directory(job.output, code)) {
            fail("cannot write " + job.output + " for " + job.input + ": a folder stands in its place");
            ++failed_;
        } else if (skip_existing_ && std::filesystem::exists(job.output, code)) {
            ++skipped_;
        } else if (!is_standard_stream(job.input) && !check_readable_file(job.input, input_what_, error)) {
            fail(error);
            ++failed_;
        } else {
            left.push_back(job);
        }
    }
    // From here on the list holds just the jobs to run, so progress counts those and not the
    // skipped ones.
    jobs_ = std::move(left);
    return jobs_.size();
}

// An interrupt lets the current job return and starts no further one; jobs not reached are in none
// of the three counts.
void Batch::run(const std::function<std::string(const BatchJob&)>& work, bool show_progress) {
    if (!show_progress) {
        for (const BatchJob& job : jobs_) {
            if (interrupt_signal() != 0) {
                return;
            }
            const std::string failure = work(job);
            failure.empty() ? ++done_ : (fail(failure), ++failed_);
        }
        return;
    }
    Progress progress(jobs_.size());
    for (size_t i = 0; i < jobs_.size() && interrupt_signal() == 0; ++i) {
        const BatchJob& job = jobs_[i];
        progress.start(i, job.input);
        const std::string failure = work(job);
        if (failure.empty()) {
            ++done_;
            progress.finish(i, job.input, "wrote " + job.output);
        } else {
            // The progress display is cleared before the message is printed, and the job is marked
            // finished only afterwards.
            progress.clear();
            fail(failure);
            ++failed_;
            progress.finish(i, job.input, "failed");
        }
    }
}

int Batch::summary(std::FILE* stream) const {
    if (!quiet()) {
        std::fprintf(stream, "done %d, skipped %d, failed %d\n", done_, skipped_, failed_);
    }
    // --quiet silences the line above but leaves the status unchanged.
    return interrupt_signal() != 0 ? interrupted_exit() : exit_status();
}

} // namespace timbre::cli
