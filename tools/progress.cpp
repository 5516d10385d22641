/*
 * Shows a batch's progress on stderr, as a bar redrawn in place on a terminal or as one line per
 * finished input elsewhere. While a bar is shown, the library's log lines arrive through a
 * callback that clears the bar, prints the line and redraws from done_ and current_. The
 * constructor installs that callback with a pointer to the object and the destructor removes it,
 * so only one Progress should live at a time. set_quiet must run before construction, which reads
 * the flag once.
 */
#include "progress.h"

#include <cstdio>

#include <unistd.h>

#include "command.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr size_t kNameWidth = 40;

// The library's lines while a bar stands: the bar is cleared for each line
// and drawn again under it.
void around_the_bar(int32_t /*level*/, const char* line, void* user_data) {
    const auto* progress = static_cast<const Progress*>(user_data);
    progress->clear();
    std::fprintf(stderr, "%s\n", line);
    progress->redraw();
}

} // namespace

Progress::Progress(size_t total) : total_(total), bar_(::isatty(STDERR_FILENO) == 1), shown_(!quiet()) {
    if (bar_ && shown_) {
        timbre_set_log_callback(around_the_bar, this);
    }
}

Progress::~Progress() {
    if (bar_ && shown_) {
        timbre_set_log_callback(nullptr, nullptr);
        clear();
    }
}

void Progress::start(size_t /*index*/, const std::string& name) {
    current_ = name;
    if (bar_ && shown_) {
        draw(done_, current_);
    }
}

void Progress::finish(size_t index, const std::string& name, const std::string& outcome) {
    done_ = index + 1;
    if (!shown_) {
        return;
    }
    if (bar_) {
        draw(done_, name);
    } else {
        std::fprintf(stderr, "[%zu/%zu] %s: %s\n", done_, total_, name.c_str(), outcome.c_str());
    }
}

void Progress::redraw() const { draw(done_, current_); }

void Progress::clear() const {
    if (bar_ && shown_) {
        std::fputs("\r\033[K", stderr);
    }
}

void Progress::draw(size_t done, const std::string& name) const {
    if (!bar_ || !shown_ || total_ == 0) {
        return;
    }
    // Multiplying first keeps the integer division from dropping to 0: 3 of 8 gives 90 / 8 = 11
    // marks and 19 blanks. `done` must not exceed total_, or the count of blanks would go
    // negative.
    const int filled = static_cast<int>(kBarWidth * done / total_);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), ' ');
    // Keeps the end of a long name, where paths differ most: 50 characters become "..." and the
    // last 37. A short line matters because clearing erases one terminal row only.
    const std::string shown = name.size() > kNameWidth ? "..." + name.substr(name.size() - (kNameWidth - 3)) : name;
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done, total_, shown.c_str());
    std::fflush(stderr);
}

} // namespace timbre::cli
