// timbre info MODEL: a TorchScript model's path, device and parameters as JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// A null text is replaced, because building a std::string from a null pointer is undefined.
std::string last_error() {
    const char* text = torch_get_last_error();
    return text != nullptr ? text : "unknown error";
}

// Declared ahead because kInfo stores its address while its body reads kInfo.options.
int run_info(const std::vector<std::string>& args);

const Command kInfo{"info", "MODEL", "print a TorchScript model's path, device and parameters as JSON", {}, run_info};
const CommandRegistration registration(kInfo);

int run_info(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kInfo.options, parsed, error)) {
        return usage_error(kInfo, error);
    }
    if (parsed.positional.size() != 1) {
        return usage_error(kInfo, "info takes exactly one MODEL");
    }
    const std::string& model_path = parsed.positional[0];
    TorchModel* model = torch_load_model(model_path.c_str(), 0);
    if (model == nullptr) {
        return fail("cannot load model: " + last_error());
    }
    char* info = torch_model_info(model);
    // Unloaded before the null test, so the model is released on both outcomes; the text is used
    // after this and has its own release, torch_free.
    torch_unload_model(model);
    if (info == nullptr) {
        return fail("cannot describe model '" + model_path + "'");
    }
    // Flushing here brings a failed write of buffered text to light while the exit code can still
    // report it.
    const bool written = std::fputs(info, stdout) >= 0 && std::fflush(stdout) == 0;
    torch_free(info);
    return written ? 0 : fail("cannot write to standard output");
}

} // namespace
} // namespace timbre::cli
