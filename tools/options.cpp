/*
 * Splits a command's arguments into positionals and name/value pairs by its option table, and
 * prints usage, help and errors from the same Command. A command's run function calls parse_args
 * first and then queries the ParsedArgs it filled. The quiet and verbose switches are process-wide
 * state set apart from that, before the command runs, which is why parse_args does not know them.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"

namespace timbre::cli {
namespace {

bool quiet_given = false;
bool verbose_given = false;

// "  timbre convert " before each form of the usage.
void print_usage_lines(std::FILE* stream, const Command& command, const char* first_prefix) {
    const std::string usage = command.usage;
    size_t start = 0;
    bool first = true;
    // The bound includes usage.size() so that an empty usage still prints one line. For "A\nB"
    // (size 3) end is 1, then 3, and start becomes 4, which ends the loop.
    while (start <= usage.size()) {
        const size_t end = std::min(usage.find('\n', start), usage.size());
        std::fprintf(stream, "%s%s %s\n", first ? first_prefix : "       timbre ", command.name,
                     usage.substr(start, end - start).c_str());
        first = false;
        start = end + 1;
    }
}

} // namespace

bool quiet() { return quiet_given; }
bool verbose() { return verbose_given; }
void set_log_switches(bool quiet, bool verbose) {
    quiet_given = quiet;
    verbose_given = verbose;
}

// The order of the result is the order of the help text, and parse_args takes the first entry
// whose name matches, so an entry in options wins over one of the same name in more.
std::vector<Option> with_options(std::vector<Option> options, const std::vector<Option>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

int usage_error(const Command& command, const std::string& message) {
    std::fprintf(stderr, "timbre: %s\n", message.c_str());
    print_usage_lines(stderr, command, "usage: timbre ");
    std::fprintf(stderr, "(timbre %s --help tells more)\n", command.name);
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "timbre: %s\n", message.c_str());
    return kExitFailed;
}

void print_command_help(const Command& command) {
    print_usage_lines(stdout, command, "usage: timbre ");
    std::printf("\n%s\n\nOptions:\n", command.summary);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& option : command.options) {
        rows.emplace_back(std::string(option.name) + (option.value != nullptr ? std::string(" ") + option.value : ""),
                          option.help);
    }
    // These rows are added by hand because main handles the switches itself and no command's table
    // needs to hold them.
    rows.emplace_back("--quiet", "errors only: no progress, no library lines");
    rows.emplace_back("--verbose", "also each conversion's tensor statistics");
    rows.emplace_back("-h, --help", "this text");
    // The left column is as wide as its longest entry, so all rows must be collected before one is
    // printed. With "--threads N" (11 characters) as the longest, "--quiet" gets 4 spaces of
    // padding before the 2 that separate the columns.
    size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    for (const auto& [left, right] : rows) {
        std::printf("  %-*s  %s\n", static_cast<int>(width), left.c_str(), right.c_str());
    }
    std::printf("\nExit status: 0 done, 1 failed, 2 usage error.\n");
}

bool ParsedArgs::has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& option) { return option.first == name; });
}

// The first occurrence wins: "--threads 4 --threads 2" gives "4". A switch without a value is
// stored with an empty string, so has is the way to test for one.
std::string ParsedArgs::value(const std::string& name, const std::string& fallback) const {
    for (const auto& [key, value] : options) {
        if (key == name) {
            return value;
        }
    }
    return fallback;
}

// On failure parsed keeps what was collected before the bad argument, so callers must not use it
// after a false return.
bool parse_args(const std::vector<std::string>& args, const std::vector<Option>& options, ParsedArgs& parsed,
                std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than 2 characters and therefore a positional, which lets it stand
        // for a standard stream.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        // The whole argument must equal the option's name, so the "--name=value" form is refused
        // as unknown.
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& candidate) { return arg == candidate.name; });
        if (option == options.end()) {
            error = "unknown option " + arg;
            return false;
        }
        if (option->value == nullptr) {
            parsed.options.emplace_back(arg, "");
        } else if (i + 1 >= args.size()) {
            error = "option " + arg + " needs a value";
            return false;
        } else {
            // The next argument is taken as the value whatever it looks like, so "-" or "-5" can
            // be one; ++i keeps the loop from reading it again as an argument.
            parsed.options.emplace_back(arg, args[++i]);
        }
    }
    return true;
}

} // namespace timbre::cli
