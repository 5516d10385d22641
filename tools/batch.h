// Many inputs through one loaded network: the jobs of a command, which of
// them are already done, and the run that reports each failure and goes on.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "command.h"

namespace timbre::cli {

// The options that make a command a batch.
std::vector<Option> batch_options();

struct BatchJob {
    std::string input;
    std::string output;
};

// The inputs of a batch: `positional` and the lines of --list FILE (one
// path a line; blank lines skipped). False with `error` set when the list
// cannot be read, or nothing is given.
bool batch_inputs(const ParsedArgs& parsed, const std::vector<std::string>& positional,
                  std::vector<std::string>& inputs, std::string& error);

// One job per input, its output DIR/<input's name without extension><extension>.
// False with `error` set when the folder is not one, an input is standard
// input, or two inputs would write one output.
bool batch_jobs(const std::string& folder, const std::vector<std::string>& inputs, const std::string& extension,
                std::vector<BatchJob>& jobs, std::string& error);

// Runs jobs and counts their outcomes.
class Batch {
public:
    // `skip_existing`: a job whose output exists is skipped. `input_what`
    // names the inputs in messages ("source audio").
    Batch(std::vector<BatchJob> jobs, bool skip_existing, std::string input_what);

    // Takes out the jobs already done (skipped) and those whose input cannot
    // be read (failed, with a line each). Returns the count left to run.
    size_t prepare();

    // Runs `work` on each job left, with progress when `show_progress`:
    // `work` returns "" when done, else why the job failed ("timbre: <why>"
    // is printed, naming the input, and the batch goes on).
    void run(const std::function<std::string(const BatchJob&)>& work, bool show_progress);

    // "done N, skipped N, failed N" to `stream`; returns the exit status.
    int summary(std::FILE* stream) const;
    int exit_status() const { return failed_ > 0 ? kExitFailed : kExitDone; }

private:
    std::vector<BatchJob> jobs_;
    bool skip_existing_;
    std::string input_what_;
    int done_ = 0;
    int skipped_ = 0;
    int failed_ = 0;
};

} // namespace timbre::cli
