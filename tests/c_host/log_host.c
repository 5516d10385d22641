/* A plain C11 host of the shared library: it takes the library's log lines
 * through a callback and reads the status and text of each failure. It prints
 * what it received to stdout, one record a line:
 *   log <level> <line>
 *   call <name> <result> <status> <text or "(null)">
 * Usage: log_host MANIFEST WAVLM SOURCE.wav TARGET.wav OUT.wav MISSING.wav
 *        log_host read IN.wav
 *        log_host write OUT.wav RATE CHANNELS
 *        log_host nonfinite MANIFEST   (a converter loaded without strictness)
 *        log_host strict MANIFEST WAVLM */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "timbre.h"

static void take_line(int32_t level, const char* line, void* user_data) {
    FILE* out = (FILE*)user_data;
    fprintf(out, "log %d %s\n", (int)level, line);
}

static void report(const char* name, int result) {
    const char* text = timbre_last_error();
    printf("call %s %d %d %s\n", name, result, (int)timbre_last_status(), text != NULL ? text : "(null)");
}

static float g_signal[8000];

static void fill_signal(float scale) {
    int i;
    for (i = 0; i < 8000; ++i) {
        /* A triangle wave of 80 samples a period. */
        const int phase = i % 80;
        g_signal[i] = scale * (float)(phase < 40 ? phase - 20 : 60 - phase) / 20.0f;
    }
}

static int read_file(const char* path) {
    AudioData audio;
    const int result = audio_read_wav(path, &audio);
    report("read", result);
    if (result == 0) {
        printf("frames %d rate %d channels %d\n", (int)audio.num_frames, (int)audio.sample_rate, (int)audio.channels);
        audio_free(&audio);
    }
    return 0;
}

static int write_file(const char* path, const char* rate, const char* channels) {
    AudioData audio;
    fill_signal(0.5f);
    audio = audio_from_floats(g_signal, 8000, (int32_t)atol(rate), (int32_t)atol(channels));
    report("write", audio_write_wav(path, &audio));
    return 0;
}

/* Every function that takes samples or an embedding, given NaN, infinity or
 * samples scaled by 1e30. */
static int refuse_non_finite(const char* manifest) {
    TimbreLoadOptions options;
    FreeVCContext* context;
    float embedding[256];
    float reference[8000];
    int32_t count = 7;
    timbre_load_options_init(&options);
    options.strict = 0;
    context = freevc_load_with_options(manifest, NULL, &options);
    report("load", context != NULL);
    if (context == NULL) {
        return 1;
    }
    fill_signal(0.5f);
    memcpy(reference, g_signal, sizeof reference);
    g_signal[3] = NAN;
    report("convert_audio_nan_source", freevc_convert_audio(context, g_signal, 8000, reference, 8000, &count) != NULL);
    printf("out_count %d\n", (int)count);
    report("speaker_embedding_nan_target", freevc_speaker_embedding(context, g_signal, 8000, embedding));
    g_signal[3] = INFINITY;
    report("convert_audio_infinite_target", freevc_convert_audio(context, reference, 8000, g_signal, 8000, &count) != NULL);
    report("speaker_embedding", freevc_speaker_embedding(context, reference, 8000, embedding));
    embedding[100] = NAN;
    report("convert_with_nan_embedding",
           freevc_convert_with_embedding(context, reference, 8000, embedding, &count) != NULL);
    fill_signal(1e30f);
    report("speaker_embedding_1e30_target", freevc_speaker_embedding(context, g_signal, 8000, embedding));
    freevc_unload(context);
    return 0;
}

static int load_strictly(const char* manifest, const char* wavlm) {
    TimbreLoadOptions options;
    FreeVCContext* context;
    timbre_load_options_init(&options);
    context = freevc_load_with_options(manifest, wavlm, &options);
    report("load_strict", context != NULL);
    freevc_unload(context);
    options.strict = 0;
    context = freevc_load_with_options(manifest, wavlm, &options);
    report("load_not_strict", context != NULL);
    freevc_unload(context);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "read") == 0) {
        timbre_set_log_callback(take_line, stdout);
        return read_file(argv[2]);
    }
    if (argc == 5 && strcmp(argv[1], "write") == 0) {
        timbre_set_log_callback(take_line, stdout);
        return write_file(argv[2], argv[3], argv[4]);
    }
    if (argc == 3 && strcmp(argv[1], "nonfinite") == 0) {
        timbre_set_log_callback(take_line, stdout);
        return refuse_non_finite(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "strict") == 0) {
        timbre_set_log_callback(take_line, stdout);
        return load_strictly(argv[2], argv[3]);
    }
    if (argc != 7) {
        return 2;
    }
    timbre_set_log_callback(take_line, stdout);

    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    options.struct_size = 4;
    report("load_bad_options", freevc_load_with_options(argv[1], argv[2], &options) != NULL);

    timbre_load_options_init(&options);
    FreeVCContext* context = freevc_load_with_options(argv[1], argv[2], &options);
    report("load", context != NULL);
    if (context == NULL) {
        return 1;
    }
    report("convert_missing_source", freevc_convert(context, argv[6], argv[4], argv[5]));
    report("convert", freevc_convert(context, argv[3], argv[4], argv[5]));
    freevc_unload(context);
    return 0;
}
