// The commands that build models, pack, make-test-models and convert-model:
// their forms and options, shared by the timbre tool, which lists them and
// hands them on, and by the timbre-model-tools executable beside it, which
// runs them (they use the library's internals, which the tool, a host of the
// shared library, does not link).
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace timbre::cli {

// The executable that runs them, in the folder of the timbre tool.
constexpr const char* kModelToolsName = "timbre-model-tools";

using CommandRun = int (*)(const std::vector<std::string>& args);

Command pack_command(CommandRun run);
Command make_test_models_command(CommandRun run);
Command convert_model_command(CommandRun run);

} // namespace timbre::cli
