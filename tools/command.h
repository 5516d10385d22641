// Subcommands of the timbre tool. Each tools/<name>_command.cpp registers one
// with a static CommandRegistration; main() dispatches on the first argument.
#pragma once

#include <string>
#include <vector>

namespace timbre::cli {

struct Command {
    const char* name;
    const char* usage;   // arguments after the name, e.g. "MODEL IN.wav OUT.wav"
    const char* summary; // one line for --help
    // Receives the arguments after the name; returns the exit status.
    int (*run)(const std::vector<std::string>& args);
};

struct CommandRegistration {
    explicit CommandRegistration(const Command& command);
};

// Writes "timbre: <message>" and the command's usage line to stderr; returns 2.
int usage_error(const Command& command, const std::string& message);

// Writes "timbre: <message>" to stderr; returns 1.
int fail(const std::string& message);

// Splits args into positionals and "--flag value" / "--switch" options.
// Options named in `valued` take the next argument; those in `switches` take
// none. Returns false (with `error` set) on an unknown or incomplete option.
struct ParsedArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = "") const;
};
bool parse_args(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                const std::vector<std::string>& switches, ParsedArgs& parsed, std::string& error);

} // namespace timbre::cli
