/*
 * Describes the model-building commands as Command values: name, forms, help text, options and the
 * function to run. Each builder takes that function from its caller, so programs that run a
 * command differently still show and parse the same options.
 */
#include "model_commands.h"

namespace timbre::cli {

Command pack_command(CommandRun run) {
    // A null second field marks an option that takes no value, as --allow-missing does; -o names
    // the value it expects.
    return {"pack",
            "GENERATOR.pth SPEAKER_ENCODER.pt -o OUT.manifest [--allow-missing]",
            "pack the FreeVC generator and speaker-encoder checkpoints into a weights manifest "
            "(written only when complete, unless --allow-missing)",
            {
                {"-o", "OUT.manifest", "the manifest to write (required)"},
                {"--allow-missing", nullptr, "write what was found even when tensors are missing"},
            },
            run};
}

Command make_test_models_command(CommandRun run) {
    // The folder is a plain argument and so appears only in the form text, not among the options.
    return {"make-test-models",
            "DIR [--seed N] [--generator-checkpoint]",
            "write untrained, seeded DIR/wavlm-test.pt and DIR/freevc-test.manifest (they run "
            "the whole conversion path but produce no speech)",
            {{"--seed", "N", "the seed of the weights (default 0)"},
             {"--generator-checkpoint", nullptr,
              "write DIR/freevc-generator-test.pth instead: the FreeVC network but its speaker "
              "encoder as a training checkpoint, for timbre pack beside a speaker encoder"}},
            run};
}

Command convert_model_command(CommandRun run) {
    // The "(required)" in an option's help is only text; nothing in this table enforces it.
    return {"convert-model",
            "WavLM-Large.pt -o OUT_FOLDER",
            "write the WavLM Large checkpoint as a model folder (config.json + model.safetensors) "
            "that --wavlm and features load, memory-mapped",
            {
                {"-o", "OUT_FOLDER", "the folder to write (required; created if needed)"},
            },
            run};
}

} // namespace timbre::cli
