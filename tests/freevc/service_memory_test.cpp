// Resident memory of repeated conversions on one context: every conversion
// releases what it built, so later ones find their memory already there.
#include "freevc/convert_pipeline.h"

#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;

int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t total_pages = 0;
    int64_t resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

TEST(FreeVCMemory, RepeatedConversionsDoNotGrowResidentMemory) {
    const auto context = test::context_without_wavlm();
    // On a fixed pool: each pool thread takes an allocator arena of its own
    // the first time it gets work, and on a loaded machine with every core
    // in the pool a later round can be the first to reach another thread,
    // which is no growth of the conversion's own.
    ASSERT_EQ(timbre_set_num_threads(2), 0);
    c10::InferenceMode inference;
    torch::manual_seed(40);
    // Two seconds of content, in pieces as a long source would go.
    const torch::Tensor content = torch::randn({1, 1024, 100});
    const torch::Tensor speaker = torch::nn::functional::normalize(
        torch::rand({1, 256, 1}), torch::nn::functional::NormalizeFuncOptions().dim(1));
    ChunkSizes sizes;
    sizes.content_frames = 64;
    sizes.flow_frames = 64;
    sizes.decoder_frames = 32;

    std::vector<int64_t> resident;
    for (int round = 0; round < 4; ++round) {
        StderrCapture capture;
        const Waveform waveform = synthesize(*context, content, speaker, sizes);
        ASSERT_EQ(waveform.count, 480 * 100);
        resident.push_back(resident_bytes());
    }
    // The first conversion sets the level; the third and fourth do not climb
    // above the second (the heap may hand pages back, which is no growth).
    const int64_t high = *std::max_element(resident.begin() + 2, resident.end());
    EXPECT_LE(high - resident[1], int64_t{16} << 20) << "resident bytes after conversions 2 to 4: " << resident[1] << ", "
                                               << resident[2] << ", " << resident[3];
    timbre_set_num_threads(0);
}

// The conversion in pieces returns what the whole-utterance conversion does.
TEST(FreeVCMemory, ConversionInPiecesEqualsTheWholeConversion) {
    const auto context = test::context_without_wavlm();
    c10::InferenceMode inference;
    torch::manual_seed(41);
    const torch::Tensor content = torch::randn({1, 1024, 150});
    const torch::Tensor speaker = torch::nn::functional::normalize(
        torch::rand({1, 256, 1}), torch::nn::functional::NormalizeFuncOptions().dim(1));
    ChunkSizes whole;
    whole.content_frames = whole.flow_frames = whole.decoder_frames = 150;
    ChunkSizes pieces;
    pieces.content_frames = 40;
    pieces.flow_frames = 50;
    pieces.decoder_frames = 32;
    StderrCapture capture;
    const Waveform reference = synthesize(*context, content, speaker, whole);
    const Waveform chunked = synthesize(*context, content, speaker, pieces);
    ASSERT_EQ(chunked.count, reference.count);
    const auto as_tensor = [](const Waveform& waveform) {
        return torch::from_blob(waveform.samples.get(), {waveform.count}, torch::kFloat);
    };
    EXPECT_LE(timbre::test::relative_l2(as_tensor(chunked), as_tensor(reference)), 1e-5);
}

} // namespace
} // namespace timbre::freevc
