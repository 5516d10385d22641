// Progress of a batch on stderr: a one-line bar on a terminal, one plain line
// per input otherwise, nothing with --quiet.
#pragma once

#include <cstddef>
#include <string>

namespace timbre::cli {

class Progress {
public:
    explicit Progress(size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Before input number `index` (from 0) is worked on.
    void start(size_t index, const std::string& name);
    // After it: "wrote OUT", "failed" and the like.
    void finish(size_t index, const std::string& name, const std::string& outcome);

    // The bar as it stands, drawn again under a line that was written over it.
    void redraw() const;
    // Clears the bar's line, so that an error line stands alone.
    void clear() const;

private:
    void draw(size_t done, const std::string& name) const;

    size_t total_;
    bool bar_;   // stderr is a terminal
    bool shown_; // not --quiet
    size_t done_ = 0;
    std::string current_;
};

} // namespace timbre::cli
