// timbre download: a hub repository's model files into the cache the hub's
// own client shares, printing the folder that holds them.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "hub_model.h"
#include "hub_settings.h"

namespace timbre::cli {
namespace {

// Declared ahead because kDownload stores its address, while the body further down reads
// kDownload.options.
int run_download(const std::vector<std::string>& args);

const Command kDownload{
    "download",
    "REPO [FILE...] [--revision REV]",
    "fetch files of a model hub repository (ORG/NAME; default config.json and model.safetensors, else "
    "pytorch_model.bin) into the hub cache and print the folder that holds them",
    {{"--revision", "REV", "a branch, tag or commit (default main)"}},
    run_download};
// Defined after kDownload because objects of one file are initialized in the order they stand, and
// the constructor is handed that command.
const CommandRegistration kRegistration(kDownload);

int run_download(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kDownload.options, parsed, error)) {
        return usage_error(kDownload, error);
    }
    if (parsed.positional.empty()) {
        return usage_error(kDownload, "expected a repository, ORG/NAME");
    }
    const std::string repository = parsed.positional[0];
    // The check above guarantees a first element, so begin() + 1 is valid. "ORG/NAME a.json b.bin"
    // gives {a.json, b.bin}; a repository alone gives an empty list.
    const std::vector<std::string> files(parsed.positional.begin() + 1, parsed.positional.end());
    const HubSettings settings = hub_settings_from_environment();
    std::string folder;
    if (!fetch_hub_files(settings, repository, parsed.value("--revision", "main"), files, folder, error)) {
        return fail(error);
    }
    // The folder is the only thing this function prints to stdout, so a script can capture it as
    // it stands.
    std::printf("%s\n", folder.c_str());
    return kExitDone;
}

} // namespace
} // namespace timbre::cli
