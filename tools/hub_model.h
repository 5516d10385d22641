// Models named by their hub repository (ORG/NAME) where a command takes a
// model folder: the folder's files are fetched into the hub cache and the
// command is given the snapshot folder that holds them.
#pragma once

#include <string>
#include <vector>

#include "hub_settings.h"

namespace timbre::cli {

// True when `text` names no existing file or folder and reads as ORG/NAME.
bool looks_like_hub_name(const std::string& text);

// Fetches `files` of `repository` at `revision` (none given: config.json and
// model.safetensors, else pytorch_model.bin), telling on stderr which came
// from the cache and which over the network. `folder` is the snapshot folder
// that holds them; false with `error` set when one cannot be had.
bool fetch_hub_files(const HubSettings& settings, const std::string& repository, const std::string& revision,
                     const std::vector<std::string>& files, std::string& folder, std::string& error);

// The path a model option's value stands for: the value itself, or, for a
// hub name, the snapshot folder of its model files (fetched when missing).
bool resolve_model_path(const std::string& value, std::string& path, std::string& error);

// A model option's value resolved so, and then, unless it is a folder,
// checked as a file this process can read ("<what> 'path': <reason>").
bool model_path_option(const std::string& value, const std::string& what, std::string& path, std::string& error);

} // namespace timbre::cli
