// Voice conversion from audio file to WAV file: any format libsndfile reads,
// any rate and channel count in, 24 kHz mono out.
#include <torch/torch.h>

#include "audio_io/audio_io.h"
#include "audio_io/converter_input.h"
#include "audio_io/sound_file.h"
#include "base/rethrow.h"
#include "base/thread_count.h"
#include "freevc/freevc.h"
#include "freevc_network/dimensions.h"

namespace timbre::freevc {
namespace {

torch::Tensor read_input(const std::filesystem::path& path, const char* prefix, const char* role,
                         audio_io::Resampling resampling) {
    const audio_io::Audio audio = with_prefix(prefix, [&] { return audio_io::read_file(path); });
    return audio_io::converter_input(audio.samples, audio.sample_rate, audio.channels, role, resampling);
}

} // namespace

void convert_files(const FreeVCContext& context, const std::filesystem::path& source_path,
                   const std::filesystem::path& target_path, const std::filesystem::path& output_path,
                   audio_io::Resampling resampling) {
    follow_thread_count(); // for the resampling before the conversion
    const Waveform converted = [&] {
        const torch::Tensor source = read_input(source_path, "Failed to read source: ", "source", resampling);
        const torch::Tensor target = read_input(target_path, "Failed to read target: ", "target", resampling);
        return convert(context, source, target);
    }();
    with_prefix("Failed to write output: ",
                [&] { audio_io::write_wav(output_path, converted.tensor(), kOutputRate, /*channels=*/1); });
}

} // namespace timbre::freevc
