/*
 * Runs one piece of work over many input files. The inputs are gathered from the arguments and the
 * list file, then each is paired with an output path in the folder. A Batch drops the jobs that
 * need no work or cannot be read, runs the rest, and counts each as done, skipped or failed. Call
 * prepare before run, since run itself checks neither inputs nor existing outputs.
 */
#include "batch.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "file_checks.h"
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

bool batch_inputs(const ParsedArgs& parsed, const std::vector<std::string>& positional,
                  std::vector<std::string>& inputs, std::string& error) {
    inputs = positional;
    if (parsed.has("--list")) {
        const std::string list = parsed.value("--list");
        if (!check_readable_file(list, "input list", error)) {
            return false;
        }
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);) {
            // A list with CRLF line ends leaves the '\r' on each line. It goes before the test for
            // empty lines, so that a blank line of such a list is skipped too.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                inputs.push_back(line);
            }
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
    std::error_code code;
    if (!std::filesystem::is_directory(folder, code)) {
        error = "--out-dir '" + folder + "' is not a folder";
        return false;
    }
    // Maps each output to the first input that writes it. With the extension ".wav", "a/x.flac"
    // and "b/x.mp3" both give "x.wav" and are refused, as is the same input given twice.
    std::map<std::string, std::string> writer_of;
    for (const std::string& input : inputs) {
        if (is_standard_stream(input)) {
            error = "a batch reads files, not standard input";
            return false;
        }
        // Only the last extension is replaced: "take.1.flac" becomes "take.1.wav".
        const std::string output =
            (std::filesystem::path(folder) / std::filesystem::path(input).filename().replace_extension(extension))
                .string();
        const auto [earlier, fresh] = writer_of.emplace(output, input);
        if (!fresh) {
            error = "'" + earlier->second + "' and '" + input + "' would both write " + output;
            return false;
        }
        jobs.push_back({input, output});
    }
    return true;
}

Batch::Batch(std::vector<BatchJob> jobs, bool skip_existing, std::string input_what)
    : jobs_(std::move(jobs)), skip_existing_(skip_existing), input_what_(std::move(input_what)) {}

size_t Batch::prepare() {
    std::vector<BatchJob> left;
    for (const BatchJob& job : jobs_) {
        std::error_code code;
        std::string error;
        // The output is looked at first, so a job whose output exists counts as skipped even if
        // its input is gone.
        if (skip_existing_ && std::filesystem::exists(job.output, code)) {
            ++skipped_;
        } else if (!is_standard_stream(job.input) && !check_readable_file(job.input, input_what_, error)) {
            fail(error);
            ++failed_;
        } else {
            left.push_back(job);
        }
    }
    // Only the jobs left here reach run; the returned number may be zero.
    jobs_ = std::move(left);
    return jobs_.size();
}

// The work returns an empty string on success and the reason otherwise. A failure is reported and
// counted, and the next job still runs.
void Batch::run(const std::function<std::string(const BatchJob&)>& work, bool show_progress) {
    if (!show_progress) {
        for (const BatchJob& job : jobs_) {
            const std::string failure = work(job);
            failure.empty() ? ++done_ : (fail(failure), ++failed_);
        }
        return;
    }
    Progress progress(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i) {
        const BatchJob& job = jobs_[i];
        progress.start(i, job.input);
        const std::string failure = work(job);
        if (failure.empty()) {
            ++done_;
            progress.finish(i, job.input, "wrote " + job.output);
        } else {
            // The progress display is cleared before the failure is printed, so the two do not
            // mix.
            progress.clear();
            fail(failure);
            ++failed_;
            progress.finish(i, job.input, "failed");
        }
    }
}

int Batch::summary(std::FILE* stream) const {
    std::fprintf(stream, "done %d, skipped %d, failed %d\n", done_, skipped_, failed_);
    return exit_status();
}

} // namespace timbre::cli
