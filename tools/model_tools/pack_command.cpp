// timbre pack: the published FreeVC checkpoints -> one weights manifest
// (run by timbre-model-tools).
#include <cstdio>
#include <map>
#include <string>

#include "file_checks.h"
#include "model_commands.h"
#include "model_tools/checkpoint_packer.h"

namespace timbre::cli {
namespace {

// Declared before kPack, which is built from it, while the body in turn reads kPack.options.
int run_pack(const std::vector<std::string>& args);

const Command kPack = pack_command(run_pack);
const CommandRegistration kRegistration(kPack);

// "enc_q: 117, similarity_weight: 1": dropped names counted by their first component.
std::string dropped_summary(const std::vector<std::string>& dropped) {
    // An ordered map, so the summary lists the prefixes alphabetically whatever order the names
    // came in.
    std::map<std::string, int> by_prefix;
    for (const auto& name : dropped) {
        // "enc_q.pre.weight" counts under "enc_q". A name without a dot makes find() return npos,
        // and substr() then takes the whole name as its own prefix.
        ++by_prefix[name.substr(0, name.find('.'))];
    }
    std::string summary;
    for (const auto& [prefix, count] : by_prefix) {
        summary += (summary.empty() ? "" : ", ") + prefix + ": " + std::to_string(count);
    }
    return summary;
}

void print_report(const model_tools::PackReport& report) {
    std::printf("kept %zu of %d tensors (generator %d, speaker encoder %d)\n", report.kept.size(), report.expected,
                report.from_generator, report.from_speaker_encoder);
    // With nothing dropped, both the separator and the summary are empty and the line ends after
    // "network". The temporary string behind c_str() lives until the printf call is over.
    std::printf("dropped %zu not needed by the network%s%s\n", report.dropped.size(),
                report.dropped.empty() ? "" : ": ", dropped_summary(report.dropped).c_str());
    std::printf("missing %zu\n", report.missing.size());
    for (const auto& name : report.missing) {
        std::printf("  missing: %s\n", name.c_str());
    }
    std::printf("mismatched %zu\n", report.mismatched.size());
    for (const auto& mismatch : report.mismatched) {
        std::printf("  mismatched: %s expected %s, found %s\n", mismatch.name.c_str(), mismatch.expected.c_str(),
                    mismatch.found.c_str());
    }
}

// Bad usage and unreadable inputs are turned away before any checkpoint is loaded. After packing,
// the result depends on two flags of the report: complete() means success, incomplete but written
// means success with a warning, and incomplete and unwritten means failure.
int run_pack(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kPack.options, parsed, error)) {
        return usage_error(kPack, error);
    }
    if (parsed.positional.size() != 2) {
        return usage_error(kPack, "expected GENERATOR.pth SPEAKER_ENCODER.pt");
    }
    if (!parsed.has("-o")) {
        return usage_error(kPack, "-o OUT.manifest is required");
    }
    const std::string& generator = parsed.positional[0];
    const std::string& speaker_encoder = parsed.positional[1];
    const std::string output = parsed.value("-o");
    // The checks run left to right and stop at the first that fails, so `error` describes that
    // one. The output folder is tested here too, which spares the user reading two checkpoints
    // only to find that the manifest has nowhere to go.
    if (!check_readable_file(generator, "generator checkpoint", error) ||
        !check_readable_file(speaker_encoder, "speaker-encoder checkpoint", error) ||
        !check_output_folder(output, "manifest", error)) {
        return fail(error);
    }

    model_tools::PackReport report;
    try {
        // --allow-missing becomes the packer's `write_incomplete` argument.
        report =
            model_tools::pack_freevc_checkpoints(generator, speaker_encoder, output, parsed.has("--allow-missing"));
    } catch (const std::exception& failure) {
        return fail(failure.what());
    }
    // Printed before the outcome is decided, so the lists of missing and mismatched tensors also
    // appear when the command goes on to fail.
    print_report(report);
    if (report.written) {
        std::printf("wrote %s (%zu tensors)\n", output.c_str(), report.kept.size());
    }
    if (report.complete()) {
        return 0;
    }
    // An incomplete manifest gets written only under --allow-missing. The user asked for it, so
    // the exit status stays 0 and the warning goes to stderr, apart from the report on stdout.
    if (report.written) {
        std::fprintf(stderr, "timbre: warning: the manifest is incomplete; the network keeps untrained values "
                             "for what is missing\n");
        return 0;
    }
    return fail("nothing written: the checkpoints lack tensors the network needs "
                "(--allow-missing writes what was found)");
}

} // namespace
} // namespace timbre::cli
