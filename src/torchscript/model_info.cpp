/*
 * Builds the report by appending to a single string: path and device first, then one entry per
 * named parameter, then the sum of the element counts those entries return. Submodules' parameters
 * are included, under their dotted names.
 */
#include "torchscript/model_info.h"

#include <cstdint>

#include "base/json_text.h"
#include "base/sizes_text.h"

namespace timbre {
namespace {

// Ends with a comma, so another member must follow it; `key` is written unescaped.
void append_quoted_field(std::string& json, const char* key, const std::string& value) {
    json += "  \"";
    json += key;
    json += "\": \"";
    append_json_string_content(json, value);
    json += "\",\n";
}

// One parameter entry; returns its element count.
uint64_t append_parameter(std::string& json, const std::string& name, const torch::Tensor& value) {
    json += "\n    {\"name\": \"";
    append_json_string_content(json, name);
    json += "\", \"shape\": \"" + sizes_text(value.sizes()) + "\", \"numel\": ";
    // Starting from 1 makes a parameter without dimensions count as one element; shape [320, 12]
    // gives 3840.
    uint64_t count = 1;
    for (const int64_t size : value.sizes()) {
        count *= static_cast<uint64_t>(size);
    }
    json += std::to_string(count);
    json += "}";
    return count;
}

} // namespace

std::string describe(const TorchModel& model) {
    std::string json = "{\n";
    append_quoted_field(json, "path", model.path);
    append_quoted_field(json, "device", model.device.str());
    json += "  \"parameters\": [";
    uint64_t total = 0;
    bool first = true;
    for (const auto& parameter : model.module.named_parameters(/*recurse=*/true)) {
        // The separator goes before each entry but the first, so no comma trails the last one.
        if (!first) {
            json += ", ";
        }
        first = false;
        total += append_parameter(json, parameter.name, parameter.value);
    }
    json += "\n  ],\n";
    json += "  \"total_parameters\": ";
    json += std::to_string(total);
    json += "\n}\n";
    return json;
}

} // namespace timbre
