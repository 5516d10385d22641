/*
 * Turns a speech encoder in memory into a folder with model.safetensors and config.json that the
 * transformers library can load. The conversion fills a WavLM Large network from a checkpoint,
 * insists that no parameter was left out, and passes the network on to the folder writer. That
 * writer renames the parameters for the encoder's model type, stores them as float32, and
 * describes the same EncoderConfig in JSON, so names, shapes and settings come from one network.
 * The tensor file is built header first, since its offsets have to be known before any data is
 * written.
 */
#include "model_tools/transformers_folder_writer.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <torch/torch.h>

#include "base/fill_report.h"
#include "base/json_text.h"
#include "base/output_file.h"
#include "base/status.h"
#include "speech_encoder/state_dict_loader.h"
#include "speech_encoder/transformers_names.h"

namespace timbre::model_tools {
namespace {

// Gives "[512, 512]" for two values and "[]" for none; used for the config's lists and for tensor
// shapes.
std::string json_list(const std::vector<int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return out + "]";
}

// The helper appends only the content, so the surrounding quotes are added here.
std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    append_json_string_content(out, text);
    return out + "\"";
}

// Any model type other than "wavlm" and "hubert" is given the Wav2Vec2Model architecture, while
// "model_type" repeats the config's own string.
std::string config_json(const wavlm::EncoderConfig& config) {
    const std::string architecture = config.model_type == "wavlm"    ? "WavLMModel"
                                     : config.model_type == "hubert" ? "HubertModel"
                                                                     : "Wav2Vec2Model";
    std::ostringstream out;
    // Seventeen significant digits let a double such as layer_norm_eps read back as exactly the
    // same value; the stream's default of six could round it.
    out.precision(17);
    // The layer count is taken from the length of conv_dim, so it cannot disagree with that list.
    // The two "gelu" activations are fixed text and do not come from the config.
    out << "{\n"
        << "  \"architectures\": [" << json_quoted(architecture) << "],\n"
        << "  \"model_type\": " << json_quoted(config.model_type) << ",\n"
        << "  \"conv_dim\": " << json_list(config.conv_dim) << ",\n"
        << "  \"conv_kernel\": " << json_list(config.conv_kernel) << ",\n"
        << "  \"conv_stride\": " << json_list(config.conv_stride) << ",\n"
        << "  \"num_feat_extract_layers\": " << config.conv_dim.size() << ",\n"
        << "  \"conv_bias\": " << (config.conv_bias ? "true" : "false") << ",\n"
        << "  \"feat_extract_norm\": " << (config.group_norm_first ? "\"group\"" : "\"layer\"") << ",\n"
        << "  \"feat_extract_activation\": \"gelu\",\n"
        << "  \"feat_proj_layer_norm\": " << (config.projection_norm ? "true" : "false") << ",\n"
        << "  \"hidden_size\": " << config.hidden_size << ",\n"
        << "  \"num_hidden_layers\": " << config.layers << ",\n"
        << "  \"num_attention_heads\": " << config.heads << ",\n"
        << "  \"intermediate_size\": " << config.intermediate_size << ",\n"
        << "  \"hidden_act\": \"gelu\",\n"
        << "  \"do_stable_layer_norm\": " << (config.stable_layer_norm ? "true" : "false") << ",\n"
        << "  \"layer_norm_eps\": " << config.layer_norm_eps << ",\n"
        << "  \"num_conv_pos_embeddings\": " << config.pos_conv_kernel << ",\n"
        << "  \"num_conv_pos_embedding_groups\": " << config.pos_conv_groups << ",\n"
        << "  \"num_buckets\": " << config.num_buckets << ",\n"
        << "  \"max_bucket_distance\": " << config.max_bucket_distance << "\n"
        << "}\n";
    return out.str();
}

} // namespace

// Layout of the file: an 8-byte header length, the JSON header, then the raw data of the tensors
// back to back in the order given. Offsets count from the start of the data, not of the file:
// tensors of shapes [2, 3] and [4] take 24 and 16 bytes and get [0,24] and [24,40].
void write_safetensors(const std::string& path, const std::vector<std::pair<std::string, torch::Tensor>>& tensors) {
    std::vector<torch::Tensor> values;
    std::string header = "{";
    uint64_t offset = 0;
    for (const auto& [name, tensor] : tensors) {
        // The converted tensors are kept in `values` so that their memory is still there when the
        // file is written. contiguous() puts the elements in row-major order without gaps, which
        // lets the bytes be written in one piece and agree with the shape in the header.
        values.push_back(tensor.detach().to(torch::kCPU, torch::kFloat).contiguous());
        const uint64_t end = offset + static_cast<uint64_t>(values.back().nbytes());
        std::vector<int64_t> shape(values.back().sizes().begin(), values.back().sizes().end());
        // A header of size 1 holds only the opening brace, so this is the first entry and takes no
        // comma.
        header += (header.size() == 1 ? "" : ",") + json_quoted(name) + ":{\"dtype\":\"F32\",\"shape\":" + json_list(shape) +
                  ",\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
        offset = end;
    }
    header += "}";
    // Padded with spaces so that the data, and each float after it, is aligned.
    while ((8 + header.size()) % 8 != 0) {
        // Spaces after the closing brace are still valid JSON, and they count in the stored
        // length. A 61-byte header gets 3 of them: 8 + 61 + 3 = 72.
        header += ' ';
    }
    write_output_file(path, [&](std::FILE* file) {
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) {
            // Stored lowest byte first whatever the host's byte order: a length of 304 (0x0130)
            // becomes 30 01 followed by six zero bytes.
            length[i] = static_cast<uint8_t>(static_cast<uint64_t>(header.size()) >> (8 * i));
        }
        bool written =
            std::fwrite(length, 1, 8, file) == 8 && std::fwrite(header.data(), 1, header.size(), file) == header.size();
        for (const torch::Tensor& value : values) {
            const auto bytes = static_cast<std::size_t>(value.nbytes());
            // Once a write has failed, && skips the remaining ones and the callback returns false.
            written = written && std::fwrite(value.data_ptr(), 1, bytes, file) == bytes;
        }
        return written;
    });
}

void write_transformers_folder(const std::string& folder, wavlm::WavLMModelImpl& network) {
    std::error_code error;
    // The error_code overload does not throw filesystem_error, so the failure is reported as
    // TIMBRE_ERROR_IO with the folder's name. A folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error) {
        fail(TIMBRE_ERROR_IO, "Cannot create %s: %s", folder.c_str(), error.message().c_str());
    }
    const wavlm::EncoderConfig& config = network.config();
    std::vector<std::pair<std::string, torch::Tensor>> tensors;
    for (const auto& item : network.named_parameters(/*recurse=*/true)) {
        // transformers_names gives a list of names for a parameter, and the first is the one
        // written. The list must not be empty, as front() does not check.
        tensors.emplace_back(wavlm::transformers_names(item.key(), config.model_type).front(), item.value());
    }
    write_safetensors(folder + "/model.safetensors", tensors);
    const std::string text = config_json(config);
    write_output_file(folder + "/config.json",
                      [&](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); });
}

int convert_wavlm_checkpoint(const std::string& checkpoint, const std::string& folder) {
    wavlm::WavLMModel network(wavlm::EncoderConfig::wavlm_large());
    const FillReport report = wavlm::fill_from_checkpoint(*network, checkpoint);
    // Has to come before the folder is written: a parameter the checkpoint did not supply would
    // otherwise be saved with its initial value and look like a converted weight.
    require_complete(report, "WavLM checkpoint " + checkpoint);
    write_transformers_folder(folder, *network);
    return report.filled;
}

} // namespace timbre::model_tools
