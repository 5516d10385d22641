// The timbre command-line tool: the library's jobs from a shell.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "timbre.h"
#include "command.h"

namespace timbre::cli {
namespace {

std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> commands;
    return commands;
}

void print_help(FILE* stream) {
    std::fprintf(stream, "timbre %s: neural speech models from the shell\n\nUsage:\n", timbre_version());
    for (const auto& [name, command] : registry()) {
        std::fprintf(stream, "  timbre %s %s\n      %s\n", name.c_str(), command.usage, command.summary);
    }
    std::fprintf(stream, "  timbre --help | --version\n\n"
                         "Every command takes --quiet (errors only) or --verbose (also each conversion's\n"
                         "tensor statistics); by default it prints progress, warnings and errors.\n");
}

// Takes --quiet and --verbose out of `args` (they may stand anywhere) and sets
// the library's log level from them. False when both are given.
bool take_log_level(std::vector<std::string>& args) {
    const auto taken = [&](const char* name) {
        const auto end = std::remove(args.begin(), args.end(), std::string(name));
        const bool found = end != args.end();
        args.erase(end, args.end());
        return found;
    };
    const bool quiet = taken("--quiet");
    const bool verbose = taken("--verbose");
    timbre_set_log_level(quiet ? TIMBRE_LOG_ERROR : verbose ? TIMBRE_LOG_DEBUG : TIMBRE_LOG_INFO);
    return !(quiet && verbose);
}

} // namespace

CommandRegistration::CommandRegistration(const Command& command) { registry()[command.name] = command; }

int usage_error(const Command& command, const std::string& message) {
    std::fprintf(stderr, "timbre: %s\nusage: timbre %s %s\n", message.c_str(), command.name, command.usage);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "timbre: %s\n", message.c_str());
    return 1;
}

bool ParsedArgs::has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& option) { return option.first == name; });
}

std::string ParsedArgs::value(const std::string& name, const std::string& fallback) const {
    for (const auto& [key, value] : options) {
        if (key == name) {
            return value;
        }
    }
    return fallback;
}

bool parse_args(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                const std::vector<std::string>& switches, ParsedArgs& parsed, std::string& error) {
    auto named = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
        } else if (named(switches, arg)) {
            parsed.options.emplace_back(arg, "");
        } else if (named(valued, arg)) {
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs a value";
                return false;
            }
            parsed.options.emplace_back(arg, args[++i]);
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

} // namespace timbre::cli

int main(int argc, char** argv) {
    using namespace timbre::cli;
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("timbre %s\n", timbre_version());
        return 0;
    }
    auto found = registry().find(argv[1]);
    if (found == registry().end()) {
        std::fprintf(stderr, "timbre: unknown command '%s' (see timbre --help)\n", argv[1]);
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    if (!take_log_level(args)) {
        return usage_error(found->second, "--quiet and --verbose exclude each other");
    }
    return found->second.run(args);
}
