// Speaker embeddings as files: float32 [256] in a NumPy .npy file, as
// `timbre embed` writes them and `timbre convert --target-embedding` reads them.
#pragma once

#include <string>
#include <vector>

namespace timbre::cli {

constexpr int kEmbeddingSize = 256;

// Reads `path` ("-": standard input). False with `error` naming the file for
// anything but float32 [256] of finite values.
bool read_embedding_file(const std::string& path, std::vector<float>& embedding, std::string& error);

} // namespace timbre::cli
