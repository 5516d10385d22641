// Subcommands of the timbre tool. Each tools/<name>_command.cpp registers one
// with a static CommandRegistration; main() dispatches on the first argument.
#pragma once

#include <string>
#include <vector>

namespace timbre::cli {

// Exit statuses of every command.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// One option of a command's table: `value` names its argument ("FILE"), or is
// NULL for a switch. The table drives both the parsing and --help.
struct Option {
    const char* name;
    const char* value;
    const char* help;
};

struct Command {
    const char* name;
    const char* usage;   // arguments after the name, e.g. "MODEL IN.wav OUT.wav"; one form a line
    const char* summary; // one line for --help
    std::vector<Option> options;
    // Receives the arguments after the name; returns the exit status.
    int (*run)(const std::vector<std::string>& args);
};

struct CommandRegistration {
    explicit CommandRegistration(const Command& command);
};

// The options of a command's table followed by those of `more` (shared groups).
std::vector<Option> with_options(std::vector<Option> options, const std::vector<Option>& more);

// Writes "timbre: <message>" and the command's usage lines to stderr; returns 2.
int usage_error(const Command& command, const std::string& message);

// Writes "timbre: <message>" to stderr; returns 1.
int fail(const std::string& message);

// The command's usage, summary and option table.
void print_command_help(const Command& command);

// True when --quiet was given: the tool's own progress stays silent too.
bool quiet();
// True when --verbose was given.
bool verbose();
void set_log_switches(bool quiet, bool verbose);

// Splits args into positionals and the options of the command's table ("-"
// alone is a positional: standard input or output). Returns false (with
// `error` set) on an unknown or incomplete option.
struct ParsedArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = "") const;
};
bool parse_args(const std::vector<std::string>& args, const std::vector<Option>& options, ParsedArgs& parsed,
                std::string& error);

} // namespace timbre::cli
