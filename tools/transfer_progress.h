// A download's progress on stderr: a bar of bytes on a terminal, nothing
// otherwise (a log keeps only the line each file ends with), nothing with
// --quiet or HF_HUB_DISABLE_PROGRESS_BARS.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace timbre::cli {

class TransferProgress {
public:
    TransferProgress(const std::string& name, int64_t total, bool wanted);
    ~TransferProgress();
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

    // `done` bytes of the file are on disk.
    void update(int64_t done);

private:
    void draw(int64_t done) const;

    std::string name_;
    int64_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point last_;
};

// "377.6 MB" and the like.
std::string byte_count_text(int64_t bytes);

} // namespace timbre::cli
