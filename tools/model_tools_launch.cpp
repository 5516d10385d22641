// pack, make-test-models and convert-model as the tool's commands: each hands its arguments
// to timbre-model-tools in the tool's own folder, which runs it in this
// process's place.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "model_commands.h"

namespace timbre::cli {
namespace {

int run_model_command(const char* name, const std::vector<std::string>& args) {
    std::error_code failure;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) {
        return fail("cannot find the timbre tool's folder: " + failure.message());
    }
    const std::string program = (self.parent_path() / kModelToolsName).string();
    std::vector<std::string> words{program, name};
    // The log switches were taken out of `args`; the command needs them too.
    if (quiet() || verbose()) {
        words.push_back(quiet() ? "--quiet" : "--verbose");
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail("cannot run " + program + ": " + std::strerror(errno));
}

int run_pack(const std::vector<std::string>& args) { return run_model_command("pack", args); }
int run_make_test_models(const std::vector<std::string>& args) { return run_model_command("make-test-models", args); }
int run_convert_model(const std::vector<std::string>& args) { return run_model_command("convert-model", args); }

const CommandRegistration kPack(pack_command(run_pack));
const CommandRegistration kMakeTestModels(make_test_models_command(run_make_test_models));
const CommandRegistration kConvertModel(convert_model_command(run_convert_model));

} // namespace
} // namespace timbre::cli
