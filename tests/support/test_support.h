// Helpers shared by the test suites.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

namespace timbre::test {

// Everything written to stderr (fd 2) while an instance is alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    // Stops capturing and returns the text; later calls return the same text.
    const std::string& text();

private:
    bool capturing_ = true;
    std::string text_;
};

// A fresh directory under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

std::string fixture_path(const std::string& name);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);
std::vector<uint8_t> read_bytes(const std::string& path);

// Little-endian byte builders for hand-made binary fixtures.
void put_u16(std::vector<uint8_t>& out, uint16_t value);
void put_u32(std::vector<uint8_t>& out, uint32_t value);
void put_tag(std::vector<uint8_t>& out, const char tag[4]);

// A test name made of `text`: every character but letters and digits becomes '_'.
std::string test_name(const std::string& text);

// ||a - b|| / ||b|| over all elements (0 when both are zero).
double relative_l2(const torch::Tensor& a, const torch::Tensor& b);

// Same shape, same type and every element bit for bit equal.
::testing::AssertionResult tensors_identical(const torch::Tensor& a, const torch::Tensor& b);

// Runs a shell command, returning its exit status; stdout and stderr are
// captured into `output` when given.
int run_command(const std::string& command, std::string* output = nullptr);

} // namespace timbre::test
