// timbre make-test-models: untrained full-size WavLM and FreeVC weights (run
// by timbre-model-tools).
#include <cstdint>
#include <cstdio>
#include <string>

#include "model_commands.h"
#include "model_tools/test_models.h"

namespace timbre::cli {
namespace {

// Declared ahead of its body because the two refer to each other: kMakeTestModels is built from
// this function, and the body parses its arguments against kMakeTestModels.options.
int run_make_test_models(const std::vector<std::string>& args);

const Command kMakeTestModels = make_test_models_command(run_make_test_models);
const CommandRegistration kRegistration(kMakeTestModels);

// Accepts digits only, so "-1", "+5" and " 7" are refused before std::stoull could wrap or skip
// anything. The limit of 19 characters keeps the conversion from throwing: the largest 19-digit
// value, 9999999999999999999, is below the uint64_t maximum of 18446744073709551615. Leading zeros
// count towards the limit. On failure `seed` is left as it was.
bool parse_seed(const std::string& text, uint64_t& seed) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    seed = std::stoull(text);
    return true;
}

int run_make_test_models(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kMakeTestModels.options, parsed, error)) {
        return usage_error(kMakeTestModels, error);
    }
    if (parsed.positional.size() != 1) {
        return usage_error(kMakeTestModels, "expected one DIR");
    }
    // Stays 0 when --seed is absent, so a plain run gives the same weights each time.
    uint64_t seed = 0;
    if (parsed.has("--seed") && !parse_seed(parsed.value("--seed"), seed)) {
        return usage_error(kMakeTestModels,
                           "--seed takes a non-negative integer, not '" + parsed.value("--seed") + "'");
    }
    // This option replaces the usual pair of files: the branch returns on success and on failure,
    // so neither WavLM nor the manifest below is made.
    if (parsed.has("--generator-checkpoint")) {
        try {
            const std::string path = model_tools::make_generator_test_checkpoint(parsed.positional[0], seed);
            std::printf("wrote %s (the FreeVC generator, seed %llu, untrained)\n", path.c_str(),
                        static_cast<unsigned long long>(seed));
            return 0;
        } catch (const std::exception& failure) {
            return fail("cannot make the generator checkpoint in " + parsed.positional[0] + ": " + failure.what());
        }
    }
    model_tools::TestModelPaths paths;
    model_tools::TestModelCheck check;
    try {
        // Fills `paths` through the reference. The WavLM file is written first, so an exception
        // from a later step can leave it in the directory.
        check = model_tools::make_test_models(parsed.positional[0], seed, paths);
    } catch (const std::exception& failure) {
        return fail("cannot make the test models in " + parsed.positional[0] + ": " + failure.what());
    }
    std::printf("wrote %s (WavLM Large, seed %llu)\n", paths.wavlm_checkpoint.c_str(),
                static_cast<unsigned long long>(seed));
    std::printf("wrote %s (FreeVC, seed %llu)\n", paths.freevc_manifest.c_str(), static_cast<unsigned long long>(seed));
    // The casts make the int64_t counts match %lld on platforms where int64_t is a plain long.
    std::printf("check on 1 s of test signal: %lld frames, features std %.3f, prior mean std %.3f, "
                "latent std %.3f, waveform %lld samples std %.3f peak %.3f\n",
                static_cast<long long>(check.frames), check.features_std, check.prior_mean_std, check.latent_std,
                static_cast<long long>(check.samples), check.waveform_std, check.waveform_peak);
    std::printf("these weights are untrained: conversions with them run end to end but produce no speech\n");
    return 0;
}

} // namespace
} // namespace timbre::cli
