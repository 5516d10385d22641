/*
 * Draws a one-line progress bar that overwrites itself on stderr. The constructor decides once
 * whether anything is shown; update() then limits how often draw() repaints, and the destructor
 * wipes the line.
 */
#include "transfer_progress.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "command.h"

namespace timbre::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr size_t kNameWidth = 32;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

} // namespace

// Units are decimal, so 1500 gives "1.5 kB".
std::string byte_count_text(int64_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else if (bytes < int64_t{1000} * 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    }
    return text;
}

// A long name keeps its tail: three dots plus the last 29 bytes make 32.
TransferProgress::TransferProgress(const std::string& name, int64_t total, bool wanted)
    : name_(name.size() > kNameWidth ? "..." + name.substr(name.size() - (kNameWidth - 3)) : name), total_(total),
      shown_(wanted && !quiet() && ::isatty(STDERR_FILENO) == 1) {}

TransferProgress::~TransferProgress() {
    if (shown_) {
        // Clears the bar so that later output starts on an empty line.
        std::fputs("\r\033[K", stderr);
    }
}

void TransferProgress::update(int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total skips the time limit, so the full bar is drawn.
    if (!shown_ || (now - last_ < kRedrawEvery && done < total_)) {
        return;
    }
    last_ = now;
    draw(done);
}

void TransferProgress::draw(int64_t done) const {
    // An empty file would otherwise divide by zero.
    const int64_t total = std::max<int64_t>(total_, 1);
    // Multiplying first keeps the fraction: 50 of 200 gives 1500 / 200, 7 cells. Capping done
    // keeps the padding count from going negative.
    const int filled = static_cast<int>(kBarWidth * std::min(done, total) / total);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), ' ');
    std::fprintf(stderr, "\r\033[K[%s] %s / %s %s", bar.c_str(), byte_count_text(done).c_str(),
                 byte_count_text(total_).c_str(), name_.c_str());
    std::fflush(stderr);
}

} // namespace timbre::cli
