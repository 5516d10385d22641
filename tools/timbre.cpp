// The timbre command-line tool: the library's jobs from a shell.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "interrupt.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// A static inside the function exists from its first use on. Registrations run during static
// initialisation, in no fixed order between source files, so a plain global map might not be
// constructed when the first one arrives.
std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> commands;
    return commands;
}

void print_help(FILE* stream) {
    std::fprintf(stream, "timbre %s: neural speech models from the shell\n\nUsage:\n", timbre_version());
    // The map is sorted by name, so the list does not depend on the order of registration.
    for (const auto& [name, command] : registry()) {
        const std::string usage = command.usage;
        // Shows the first form only: find gives npos for a usage of one line, and substr then
        // keeps all of it.
        std::fprintf(stream, "  timbre %s %s\n      %s\n", name.c_str(), usage.substr(0, usage.find('\n')).c_str(),
                     command.summary);
    }
    std::fprintf(stream, "  timbre --help | --version\n\n"
                         "timbre COMMAND --help gives a command's forms and options. Where a file is WAV or\n"
                         ".npy, '-' stands for standard input or output.\n\n"
                         "Every command takes --quiet (errors only) or --verbose (also each conversion's\n"
                         "tensor statistics); by default it prints progress, warnings and errors.\n\n"
                         "Exit status: 0 done, 1 failed (in a batch: any input failed), 2 usage error.\n");
}

// Takes --quiet and --verbose out of `args` (they may stand anywhere) and sets
// the library's log level from them. False when both are given.
bool take_log_level(std::vector<std::string>& args) {
    // Removes every occurrence, keeps the order of the other arguments and tells whether there was
    // one. It has to run for both switches, as parse_args would refuse one left behind.
    const auto taken = [&](const char* name) {
        const auto end = std::remove(args.begin(), args.end(), std::string(name));
        const bool found = end != args.end();
        args.erase(end, args.end());
        return found;
    };
    const bool quiet = taken("--quiet");
    const bool verbose = taken("--verbose");
    set_log_switches(quiet, verbose);
    // When both are given the level is errors only, and the false return makes main end with a
    // usage error.
    timbre_set_log_level(quiet ? TIMBRE_LOG_ERROR : verbose ? TIMBRE_LOG_DEBUG : TIMBRE_LOG_INFO);
    return !(quiet && verbose);
}

bool asks_for_help(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

} // namespace

// Stores a copy under the command's name; a second command of the same name would replace the
// first.
CommandRegistration::CommandRegistration(const Command& command) { registry()[command.name] = command; }

} // namespace timbre::cli

// Looks the command up by the first argument and gives it the rest, without program and command
// name. Help and the log switches are dealt with here, so a command's run function sees neither.
int main(int argc, char** argv) {
    using namespace timbre::cli;
    install_interrupt_handlers();
    // Without arguments the same text is a usage error: it goes to stderr with status 2, while an
    // explicit --help prints to stdout and succeeds.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help(argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : kExitDone;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("timbre %s\n", timbre_version());
        return kExitDone;
    }
    auto found = registry().find(argv[1]);
    if (found == registry().end()) {
        std::fprintf(stderr, "timbre: unknown command '%s' (see timbre --help)\n", argv[1]);
        return kExitUsage;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Comes before any parsing, so help is given even when the other arguments are wrong or
    // incomplete.
    if (asks_for_help(args)) {
        print_command_help(found->second);
        return kExitDone;
    }
    if (!take_log_level(args)) {
        return usage_error(found->second, "--quiet and --verbose exclude each other");
    }
    // An exception derived from std::exception ends as a message with the command's name and
    // status 1 instead of terminating the process.
    try {
        return found->second.run(args);
    } catch (const std::exception& failure) {
        return fail(std::string(found->second.name) + ": " + failure.what());
    }
}
