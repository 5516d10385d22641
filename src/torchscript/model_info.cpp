// A loaded model's path, device and parameters as fixed-layout JSON text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timbre.h"
#include "base/error_text.h"
#include "base/json_text.h"
#include "torchscript/last_error.h"
#include "torchscript/torch_model.h"

namespace timbre {
namespace {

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
    json += "\", \"shape\": \"[";
    uint64_t count = 1;
    const auto sizes = value.sizes();
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        if (d > 0) {
            json += ", ";
        }
        json += std::to_string(sizes[d]);
        count *= static_cast<uint64_t>(sizes[d]);
    }
    json += "]\", \"numel\": ";
    json += std::to_string(count);
    json += "}";
    return count;
}

std::string describe(const TorchModel& model) {
    std::string json = "{\n";
    append_quoted_field(json, "path", model.path);
    append_quoted_field(json, "device", model.device.str());
    json += "  \"parameters\": [";
    uint64_t total = 0;
    bool first = true;
    for (const auto& parameter : model.module.named_parameters(/*recurse=*/true)) {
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

} // namespace
} // namespace timbre

extern "C" char* torch_model_info(TorchModel* model) noexcept {
    timbre::clear_error();
    if (model == nullptr) {
        timbre::set_error("model is NULL");
        return nullptr;
    }
    // Running out of memory while building the text gives NULL, like failing
    // to allocate the final block.
    return timbre::guarded<char*>(nullptr, timbre::ignore_error, [&]() -> char* {
        const std::string json = timbre::describe(*model);
        char* text = static_cast<char*>(std::malloc(json.size() + 1));
        if (text != nullptr) {
            std::memcpy(text, json.c_str(), json.size() + 1);
        }
        return text;
    });
}
