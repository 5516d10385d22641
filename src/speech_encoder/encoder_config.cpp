/*
 * Turns the text of a config.json into a checked EncoderConfig and derives the waveform encoder's
 * stride and receptive field from it. Reading a file checks its size, loads it whole and hands the
 * text to the parser, with the path put before any failure message. The parser walks the members
 * once through a table of readers, each of which checks its own value's kind and range. Rules that
 * tie several fields together wait until the whole object is read, because members may come in any
 * order.
 */
#include "speech_encoder/encoder_config.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "base/json_cursor.h"
#include "base/rethrow.h"
#include "base/status.h"

namespace timbre::wavlm {
namespace {

// A config file is a few kilobytes; this bounds what a wrong file costs.
constexpr uint64_t kMaxConfigBytes = 1 << 20;
// Bounds of each size, far beyond any published network, so that a damaged
// file cannot ask for an absurd network.
constexpr uint64_t kMaxWidth = 1 << 16;
constexpr uint64_t kMaxLayers = 1024;

// The reason goes through "%s" because it can quote keys and strings from the file, where a
// percent sign would otherwise be read as a format.
[[noreturn]] void refuse(const std::string& reason) { fail(TIMBRE_ERROR_FORMAT, "%s", reason.c_str()); }

// Reads one whole number within low..high, both included. The kind is checked before the value is
// taken, so the message can name the key. The upper limits passed in this file are at most 1 <<
// 20, so the cast to a signed type loses nothing.
int64_t bounded(JsonCursor& cursor, const std::string& key, uint64_t low, uint64_t high) {
    if (cursor.peek() != JsonCursor::Kind::Number) {
        refuse("\"" + key + "\" is " + JsonCursor::kind_name(cursor.peek()) + ", not a number");
    }
    const uint64_t value = cursor.uint64_value();
    if (value < low || value > high) {
        refuse("\"" + key + "\" is " + std::to_string(value) + ", outside " + std::to_string(low) + ".." +
               std::to_string(high));
    }
    return static_cast<int64_t>(value);
}

std::vector<int64_t> bounded_list(JsonCursor& cursor, const std::string& key, uint64_t high) {
    std::vector<int64_t> values;
    cursor.begin_array();
    while (cursor.next_item()) {
        // Tested before the next number is read, so 64 entries pass and a 65th is refused. An
        // empty list passes here and is refused for the waveform lists by check_shape.
        if (values.size() == 64) {
            refuse("\"" + key + "\" holds more than 64 numbers");
        }
        values.push_back(bounded(cursor, key, 1, high));
    }
    return values;
}

bool boolean(JsonCursor& cursor, const std::string& key) {
    if (cursor.peek() != JsonCursor::Kind::Bool) {
        refuse("\"" + key + "\" is " + JsonCursor::kind_name(cursor.peek()) + ", not true or false");
    }
    return cursor.bool_value();
}

std::string text(JsonCursor& cursor, const std::string& key) {
    if (cursor.peek() != JsonCursor::Kind::String) {
        refuse("\"" + key + "\" is " + JsonCursor::kind_name(cursor.peek()) + ", not a string");
    }
    return cursor.string_value();
}

// A different activation is a valid file for a network that cannot be computed here, hence the
// unsupported error and not the format error.
void require_gelu(const std::string& key, const std::string& activation) {
    if (activation != "gelu") {
        fail(TIMBRE_ERROR_UNSUPPORTED, "\"%s\" is \"%s\"; this network computes \"gelu\" only", key.c_str(),
             activation.c_str());
    }
}

// Checks the rules between fields, which no single reader can see. It relies on the readers' lower
// bound of 1, which keeps the divisors below from being zero, and on relative_bias already being
// set from the model type.
void check_shape(const EncoderConfig& config, int64_t feature_layers) {
    const std::size_t count = config.conv_dim.size();
    if (count == 0 || config.conv_kernel.size() != count || config.conv_stride.size() != count) {
        refuse("\"conv_dim\", \"conv_kernel\" and \"conv_stride\" hold " + std::to_string(config.conv_dim.size()) +
               ", " + std::to_string(config.conv_kernel.size()) + " and " + std::to_string(config.conv_stride.size()) +
               " numbers; they must hold one per waveform layer");
    }
    // A negative count means that the file did not give one, and then the length of the lists
    // decides alone.
    if (feature_layers >= 0 && static_cast<std::size_t>(feature_layers) != count) {
        refuse("\"num_feat_extract_layers\" is " + std::to_string(feature_layers) + " but \"conv_dim\" holds " +
               std::to_string(count) + " layers");
    }
    // Each head takes an equal share of the width, for example 1024 / 16 = 64 channels.
    if (config.hidden_size % config.heads != 0) {
        refuse("\"hidden_size\" " + std::to_string(config.hidden_size) + " is not a multiple of " +
               "\"num_attention_heads\" " + std::to_string(config.heads));
    }
    if (config.hidden_size % config.pos_conv_groups != 0) {
        refuse("\"hidden_size\" " + std::to_string(config.hidden_size) + " is not a multiple of " +
               "\"num_conv_pos_embedding_groups\" " + std::to_string(config.pos_conv_groups));
    }
    // Only a network with the relative bias has a bucket table, so other model types may carry odd
    // values here. With 320 buckets the distance must be at least 80, since 80 * 4 = 320; the
    // default 800 is well above that.
    if (config.relative_bias && (config.num_buckets < 4 || config.max_bucket_distance * 4 < config.num_buckets)) {
        refuse("\"num_buckets\" " + std::to_string(config.num_buckets) + " and \"max_bucket_distance\" " +
               std::to_string(config.max_bucket_distance) + " do not make a bucket table");
    }
}

EncoderConfig parse(std::string_view content) {
    JsonCursor cursor(content, "config.json");
    EncoderConfig config;
    // The transformers library's defaults, which a config file may leave out.
    config.hidden_size = 768;
    // The struct's own initial values describe WavLM Large, so the fields where the library's
    // defaults differ are set back here. Those not assigned, such as the convolution lists and the
    // bucket sizes, keep the struct's values.
    config.layers = 12;
    config.heads = 12;
    config.intermediate_size = 3072;
    config.stable_layer_norm = false;
    config.group_norm_first = true;
    // Emptied so that a file without a model type can be told from one that says "wavlm", which is
    // the struct's initial value.
    config.model_type.clear();
    int64_t feature_layers = -1;
    // Holds the keys met so far, including those without a reader, so that a repeated key is
    // refused even when its value would be skipped.
    std::set<std::string> seen;
    std::string key;
    using Reader = std::function<void(JsonCursor&, const std::string&)>;
    // The readers write into config and feature_layers by reference, so the table must not outlive
    // this call. A new field needs an entry here, or its value is skipped without a message.
    const std::map<std::string, Reader> readers{
        {"model_type", [&](JsonCursor& c, const std::string& k) { config.model_type = text(c, k); }},
        {"conv_dim", [&](JsonCursor& c, const std::string& k) { config.conv_dim = bounded_list(c, k, kMaxWidth); }},
        {"conv_kernel", [&](JsonCursor& c, const std::string& k) { config.conv_kernel = bounded_list(c, k, 1024); }},
        {"conv_stride", [&](JsonCursor& c, const std::string& k) { config.conv_stride = bounded_list(c, k, 1024); }},
        {"num_feat_extract_layers",
         [&](JsonCursor& c, const std::string& k) { feature_layers = bounded(c, k, 1, 64); }},
        {"conv_bias", [&](JsonCursor& c, const std::string& k) { config.conv_bias = boolean(c, k); }},
        {"feat_extract_norm",
         [&](JsonCursor& c, const std::string& k) {
             const std::string norm = text(c, k);
             if (norm != "group" && norm != "layer") {
                 refuse("\"feat_extract_norm\" is \"" + norm + "\", not \"group\" or \"layer\"");
             }
             config.group_norm_first = norm == "group";
         }},
        {"feat_proj_layer_norm", [&](JsonCursor& c, const std::string& k) { config.projection_norm = boolean(c, k); }},
        {"feat_extract_activation", [&](JsonCursor& c, const std::string& k) { require_gelu(k, text(c, k)); }},
        {"hidden_act", [&](JsonCursor& c, const std::string& k) { require_gelu(k, text(c, k)); }},
        {"hidden_size", [&](JsonCursor& c, const std::string& k) { config.hidden_size = bounded(c, k, 1, kMaxWidth); }},
        {"num_hidden_layers",
         [&](JsonCursor& c, const std::string& k) { config.layers = bounded(c, k, 1, kMaxLayers); }},
        {"num_attention_heads", [&](JsonCursor& c, const std::string& k) { config.heads = bounded(c, k, 1, 1024); }},
        {"intermediate_size",
         [&](JsonCursor& c, const std::string& k) { config.intermediate_size = bounded(c, k, 1, 4 * kMaxWidth); }},
        {"do_stable_layer_norm",
         [&](JsonCursor& c, const std::string& k) { config.stable_layer_norm = boolean(c, k); }},
        {"layer_norm_eps",
         [&](JsonCursor& c, const std::string& k) {
             if (c.peek() != JsonCursor::Kind::Number) {
                 refuse("\"" + k + "\" is " + JsonCursor::kind_name(c.peek()) + ", not a number");
             }
             config.layer_norm_eps = c.number_value();
             // Written as a negated comparison so that NaN, for which every ordering test is
             // false, is refused along with zero and negative numbers. Infinity needs the second
             // test.
             if (!(config.layer_norm_eps > 0) || !std::isfinite(config.layer_norm_eps)) {
                 refuse("\"layer_norm_eps\" must be a positive number");
             }
         }},
        {"num_conv_pos_embeddings",
         [&](JsonCursor& c, const std::string& k) { config.pos_conv_kernel = bounded(c, k, 1, 4096); }},
        {"num_conv_pos_embedding_groups",
         [&](JsonCursor& c, const std::string& k) { config.pos_conv_groups = bounded(c, k, 1, kMaxWidth); }},
        {"num_buckets", [&](JsonCursor& c, const std::string& k) { config.num_buckets = bounded(c, k, 1, 1 << 16); }},
        {"max_bucket_distance",
         [&](JsonCursor& c, const std::string& k) { config.max_bucket_distance = bounded(c, k, 1, 1 << 20); }},
    };
    cursor.begin_object();
    while (cursor.next_member(key)) {
        if (!seen.insert(key).second) {
            refuse("\"" + key + "\" is given twice");
        }
        const auto reader = readers.find(key);
        if (reader == readers.end()) {
            // The value still has to be consumed, or the cursor would not stand at the next
            // member.
            cursor.skip_value();
        } else {
            reader->second(cursor, key);
        }
    }
    cursor.finish();
    // An explicit empty string ends here too, with the same message as a missing member.
    if (config.model_type.empty()) {
        refuse("no \"model_type\"");
    }
    if (config.model_type != "wavlm" && config.model_type != "hubert" && config.model_type != "wav2vec2") {
        fail(TIMBRE_ERROR_UNSUPPORTED,
             "\"model_type\" is \"%s\"; this network computes \"wavlm\", \"hubert\" and "
             "\"wav2vec2\"",
             config.model_type.c_str());
    }
    // The bias follows from the model type and not from a member of the file. It has to be set
    // before check_shape, which looks at the bucket sizes only when it is true.
    config.relative_bias = config.model_type == "wavlm";
    if (config.model_type != "hubert") {
        config.projection_norm = true; // only HuBERT's projection may go without
    }
    check_shape(config, feature_layers);
    return config;
}

} // namespace

// Compares the fields that shape the network. The projection norm and the relative bias are left
// out because the parser makes both true for "wavlm"; initial_values and bfloat16_projections are
// left out because they say how a network is built, not what it is.
bool EncoderConfig::is_wavlm_large() const {
    const EncoderConfig large = wavlm_large();
    return model_type == large.model_type && conv_dim == large.conv_dim && conv_kernel == large.conv_kernel &&
           conv_stride == large.conv_stride && conv_bias == large.conv_bias &&
           group_norm_first == large.group_norm_first && hidden_size == large.hidden_size && layers == large.layers &&
           heads == large.heads && intermediate_size == large.intermediate_size &&
           stable_layer_norm == large.stable_layer_norm && layer_norm_eps == large.layer_norm_eps &&
           pos_conv_kernel == large.pos_conv_kernel && pos_conv_groups == large.pos_conv_groups &&
           num_buckets == large.num_buckets && max_bucket_distance == large.max_bucket_distance;
}

// Strides multiply through the stack: 5 * 2 * 2 * 2 * 2 * 2 * 2 = 320 for WavLM Large. An empty
// list gives 1.
int64_t EncoderConfig::total_stride() const {
    int64_t stride = 1;
    for (const int64_t s : conv_stride) {
        stride *= s;
    }
    return stride;
}

int64_t EncoderConfig::receptive_field() const {
    // Each layer widens the field by (kernel - 1) of its input's steps.
    int64_t field = 1;
    int64_t step = 1;
    for (std::size_t i = 0; i < conv_kernel.size(); ++i) {
        // Here step is the distance in samples between neighbouring inputs of layer i, so it may
        // grow only after the field has used it. For WavLM Large the field runs 10, 20, 40, 80,
        // 160, 240, 400 while the step runs 5, 10, 20, 40, 80, 160, 320. The stride list must be
        // as long as the kernel list, which check_shape ensures for a parsed config.
        field += (conv_kernel[i] - 1) * step;
        step *= conv_stride[i];
    }
    return field;
}

EncoderConfig parse_encoder_config(std::string_view content, const std::string& path) {
    return with_prefix((path + ": ").c_str(), [&] { return parse(content); });
}

EncoderConfig read_encoder_config(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code reports a missing file through it instead of throwing, so
    // the failure becomes an IO error that carries the path.
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        fail(TIMBRE_ERROR_IO, "%s: cannot read: %s", path.c_str(), error.message().c_str());
    }
    // Checked before anything is read, so a large file given by mistake is never loaded into
    // memory.
    if (size > kMaxConfigBytes) {
        fail(TIMBRE_ERROR_FORMAT, "%s: %llu bytes, more than the %llu a model configuration may take", path.c_str(),
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMaxConfigBytes));
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file whose size could be read but which could not be opened leaves the stream failed
    // without end of file, and stops here. An empty file goes on to the parser as empty text.
    if (!in && !in.eof()) {
        fail(TIMBRE_ERROR_IO, "%s: cannot read", path.c_str());
    }
    return parse_encoder_config(content.str(), path.string());
}

} // namespace timbre::wavlm
