/*
 * Loads a speaker embedding and lets it through only when its shape and all its values fit. The
 * caller may use the vector only after a true result, as a refused file can leave data in it.
 */
#include "embedding_file.h"

#include <cmath>
#include <cstdint>

#include "npy_file.h"
#include "standard_streams.h"

namespace timbre::cli {

bool read_embedding_file(const std::string& path, std::vector<float>& embedding, std::string& error) {
    std::vector<int64_t> shape;
    if (!read_npy_float32(path, shape, embedding, error)) {
        error = "speaker embedding: " + error;
        return false;
    }
    // The whole shape must match: [1, 256] is refused although it holds 256 values.
    if (shape != std::vector<int64_t>{kEmbeddingSize}) {
        std::string found;
        for (int64_t size : shape) {
            found += (found.empty() ? "" : ", ") + std::to_string(size);
        }
        error = "speaker embedding " + input_name(path) + " has shape [" + found + "], not [256]";
        return false;
    }
    for (size_t i = 0; i < embedding.size(); ++i) {
        // One NaN or infinity would spread through the network's arithmetic into the output.
        if (!std::isfinite(embedding[i])) {
            error = "speaker embedding " + input_name(path) + " holds a non-finite value at index " + std::to_string(i);
            return false;
        }
    }
    return true;
}

} // namespace timbre::cli
