// timbre convert-model: the authors' WavLM Large checkpoint -> a model folder
// (config.json + model.safetensors) of the transformers library's layout,
// which loads in a fraction of the checkpoint's time (run by
// timbre-model-tools).
#include <cstdio>
#include <string>

#include "file_checks.h"
#include "model_commands.h"
#include "model_tools/transformers_folder_writer.h"

namespace timbre::cli {
namespace {

int run_convert_model(const std::vector<std::string>& args);

const Command kConvertModel = convert_model_command(run_convert_model);
const CommandRegistration kRegistration(kConvertModel);

int run_convert_model(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kConvertModel.options, parsed, error)) {
        return usage_error(kConvertModel, error);
    }
    if (parsed.positional.size() != 1) {
        return usage_error(kConvertModel, "expected one WavLM checkpoint");
    }
    if (!parsed.has("-o")) {
        return usage_error(kConvertModel, "-o OUT_FOLDER is required");
    }
    const std::string& checkpoint = parsed.positional[0];
    const std::string folder = parsed.value("-o");
    if (!check_readable_file(checkpoint, "WavLM checkpoint", error)) {
        return fail(error);
    }
    try {
        const int written = model_tools::convert_wavlm_checkpoint(checkpoint, folder);
        std::printf("wrote %s (config.json, model.safetensors: %d tensors)\n", folder.c_str(), written);
    } catch (const std::exception& failure) {
        return fail(failure.what());
    }
    return 0;
}

} // namespace
} // namespace timbre::cli
