/*
 * Gives tests their scratch folders, files, captured output and tensor comparisons. Fixtures are
 * built in memory by the `put_` functions, which append to a byte vector, and reach the disk
 * through `write_bytes`, usually at a path from a `TempDir`. Setup that fails throws
 * `std::runtime_error`, while comparisons and commands return their outcome for the test to judge.
 */
#include "support/test_support.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace timbre::test {

StderrCapture::StderrCapture() { ::testing::internal::CaptureStderr(); }

// Ends a capture nobody asked the text of, so that stderr is restored. After an explicit `text()`
// this does nothing.
StderrCapture::~StderrCapture() { text(); }

const std::string& StderrCapture::text() {
    if (capturing_) {
        text_ = ::testing::internal::GetCapturedStderr();
        capturing_ = false;
    }
    return text_;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "timbre-test-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
}

TempDir::~TempDir() {
    // With an error code `remove_all` reports failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string TempDir::path(const std::string& name) const { return root_ + "/" + name; }

std::string fixture_path(const std::string& name) { return std::string(TIMBRE_FIXTURE_DIR) + "/" + name; }

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a file that could not be opened, since writing to such a stream fails.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    // Low byte first: 0x11223344 is appended as 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xff));
    }
}

void put_tag(std::vector<uint8_t>& out, const char tag[4]) { out.insert(out.end(), tag, tag + 4); }

std::string test_name(const std::string& text) {
    std::string name = text;
    for (char& c : name) {
        // The cast matters: `isalnum` is undefined for negative values, which a plain `char` can
        // hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

double relative_l2(const torch::Tensor& a, const torch::Tensor& b) {
    auto a64 = a.detach().to(torch::kCPU, torch::kDouble);
    auto b64 = b.detach().to(torch::kCPU, torch::kDouble);
    double denominator = b64.norm().item<double>();
    double difference = (a64 - b64).norm().item<double>();
    // With a zero reference the absolute difference is returned, avoiding a division by zero.
    if (denominator == 0.0) {
        return difference;
    }
    return difference / denominator;
}

::testing::AssertionResult tensors_identical(const torch::Tensor& a, const torch::Tensor& b) {
    if (a.sizes() != b.sizes()) {
        return ::testing::AssertionFailure() << "sizes " << a.sizes() << " vs " << b.sizes();
    }
    // Checked before the values, because `torch::equal` expects both tensors to have one type.
    if (a.scalar_type() != b.scalar_type()) {
        return ::testing::AssertionFailure() << "types " << a.scalar_type() << " vs " << b.scalar_type();
    }
    if (!torch::equal(a.cpu(), b.cpu())) {
        auto diff = (a.cpu().to(torch::kDouble) - b.cpu().to(torch::kDouble)).abs().max().item<double>();
        return ::testing::AssertionFailure() << "values differ, max abs difference " << diff;
    }
    return ::testing::AssertionSuccess();
}

int run_command(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 4096> chunk{};
    std::string text;
    size_t got = 0;
    // Reads to the end before `pclose`, so the command cannot block on a full pipe.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        text.append(chunk.data(), got);
    }
    int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace timbre::test
