/* The public header as a C11 program sees it: every record and handle type
 * is usable and every declared function can be referenced with the exact
 * signature the header gives it (a mismatch fails this file's compilation). */
#include <stddef.h>

#include "timbre.h"

/* C lets one function pointer type be cast to another and back, but calling through the wrong type
   is undefined. This common type is therefore only for storing addresses side by side; cast back
   to the real signature before any call. */
typedef void (*any_function)(void);

/* Pairs the spelling of a public function with its address. The name is what
   timbre_c_header_function_name hands out; the address is there so that the initialiser has to
   refer to the function. */
struct function_reference {
    const char* name;
    any_function address;
};

/* Typed pointers: each initialisation checks the declared signature. */
static const char* (*const version)(void) = timbre_version;
static int32_t (*const set_num_threads)(int32_t) = timbre_set_num_threads;
/* In C11 an empty parameter list leaves the parameters unspecified, so "(void)" is what states
   that there are none. */
static int32_t (*const get_num_threads)(void) = timbre_get_num_threads;
static TimbreStatus (*const last_status)(void) = timbre_last_status;
static const char* (*const last_error)(void) = timbre_last_error;
/* The callback type is taken from the header by name, so an edit to that typedef changes both
   sides and still compiles here. Only the use of the typedef and the void* after it are pinned. */
static void (*const set_log_callback)(TimbreLogCallback, void*) = timbre_set_log_callback;
static void (*const set_log_level)(int32_t) = timbre_set_log_level;
static void (*const load_options_init)(TimbreLoadOptions*) = timbre_load_options_init;
static const char* (*const get_last_error)(void) = torch_get_last_error;
static void (*const free_block)(void*) = torch_free;
static const char* (*const get_device)(void) = torch_get_device;
/* Results are spelled int or int32_t as in the header. Where int32_t is a typedef of int the two
   are one type, and exchanging them still compiles. */
static int (*const cuda_available)(void) = torch_cuda_available;
static int (*const is_torchscript)(const char*) = torch_is_torchscript;
static TorchModel* (*const load_model)(const char*, int) = torch_load_model;
static void (*const unload_model)(TorchModel*) = torch_unload_model;
static float* (*const inference)(TorchModel*, const float*, int32_t, int32_t*) = torch_inference;
static int (*const inference_audio)(void) = torch_inference_audio;
/* The result is a non-const char* because the caller gives the text back through torch_free, as
   the TorchScript fuzz target does. */
static char* (*const model_info)(TorchModel*) = torch_model_info;
static int (*const read_wav)(const char*, AudioData*) = audio_read_wav;
static int (*const write_wav)(const char*, const AudioData*) = audio_write_wav;
static void (*const free_audio)(AudioData*) = audio_free;
/* AudioData is returned by value here, so caller and library must agree on its size and field
   offsets; timbre_c_header_types measures those offsets. */
static AudioData (*const from_floats)(float*, int32_t, int32_t, int32_t) = audio_from_floats;
static int32_t (*const read_file)(const char*, AudioData*) = audio_read_file;
static int32_t (*const write_file)(const char*, const AudioData*) = audio_write_file;
static int32_t (*const resample)(const AudioData*, int32_t, AudioData*) = audio_resample;
static int32_t (*const to_network_input)(const AudioData*, AudioData*) = audio_to_network_input;
static int32_t (*const write_npy)(const char*, const float*, const int64_t*, int32_t) = timbre_write_npy;
static int32_t (*const read_npy)(const char*, TimbreArray*) = timbre_read_npy;
static void (*const free_array)(TimbreArray*) = timbre_free_array;
/* The manifest functions listed here are the ones timbre.h offers to C. Those of timbre_manifest.h
   are C++ and have their own expected list in c_header_test.cpp, so they don't belong in this
   table. */
static ManifestData* (*const open_manifest)(const char*) = manifest_open;
static int (*const count_manifest)(const ManifestData*) = manifest_count;
static void (*const close_manifest)(ManifestData*) = manifest_close;
static WavLMContext* (*const load_wavlm)(const char*, int) = wavlm_load;
static WavLMContext* (*const load_wavlm_with_options)(const char*, const TimbreLoadOptions*) =
    wavlm_load_with_options;
static float* (*const extract_features)(WavLMContext*, const float*, int32_t, int32_t*, int32_t*) =
    wavlm_extract_features;
static float* (*const extract_layer_features)(WavLMContext*, const float*, int32_t, int32_t, int32_t*, int32_t*) =
    wavlm_extract_layer_features;
static float* (*const extract_all_layer_features)(WavLMContext*, const float*, int32_t, int32_t*, int32_t*,
                                                  int32_t*) = wavlm_extract_all_layer_features;
static void (*const unload_wavlm)(WavLMContext*) = wavlm_unload;
static const char* (*const wavlm_error)(void) = wavlm_get_last_error;
static FreeVCContext* (*const load_freevc)(const char*, const char*, int) = freevc_load;
static FreeVCContext* (*const load_freevc_with_options)(const char*, const char*, const TimbreLoadOptions*) =
    freevc_load_with_options;
static void (*const unload_freevc)(FreeVCContext*) = freevc_unload;
static float* (*const convert_audio)(FreeVCContext*, const float*, int32_t, const float*, int32_t, int32_t*) =
    freevc_convert_audio;
static int (*const convert_files)(FreeVCContext*, const char*, const char*, const char*) = freevc_convert;
static int32_t (*const convert_files_with_flags)(FreeVCContext*, const char*, const char*, const char*, int32_t) =
    freevc_convert_files;
/* An array parameter is adjusted to a pointer, so float[256] means float* to the compiler. The 256
   tells the reader the length of the embedding, but a header that said 128 would still match this
   pointer. */
static int (*const speaker_embedding)(FreeVCContext*, const float*, int32_t, float[256]) = freevc_speaker_embedding;
/* Both pointer levels are const. C11, unlike C++, does not convert a float** to this type
   implicitly, so a C caller declares its clip list with const float* elements or casts. */
static int32_t (*const voice_embedding)(FreeVCContext*, const float* const*, const int32_t*, int32_t, float[256]) =
    freevc_voice_embedding;
static float* (*const convert_with_embedding)(FreeVCContext*, const float*, int32_t, const float[256], int32_t*) =
    freevc_convert_with_embedding;
static const char* (*const freevc_error)(void) = freevc_get_last_error;
static void (*const stream_options_init)(TimbreStreamOptions*) = timbre_stream_options_init;
static TimbreStream* (*const stream_open)(FreeVCContext*, const float[256], const TimbreStreamOptions*) =
    timbre_stream_open;
static float* (*const stream_push)(TimbreStream*, const float*, int32_t, int32_t*) = timbre_stream_push;
static float* (*const stream_flush)(TimbreStream*, int32_t*) = timbre_stream_flush;
static int32_t (*const stream_latency_ms)(const TimbreStream*) = timbre_stream_latency_ms;
static void (*const stream_close)(TimbreStream*) = timbre_stream_close;

/* The cast erases the signature, so a function passed here directly would compile whatever its
   parameters were. Pass the typed pointer from above, whose initialisation has already compared
   the signature. */
#define REFERENCE(name, pointer) {name, (any_function)(pointer)}

/* A function added to timbre.h needs a typed pointer above and an entry here, or the set
   comparison in c_header_test.cpp fails; a removed one must leave both places. The strings are
   typed by hand and must be the exported names, not the local pointer names. Order is free, but a
   repeated name fails the test. */
static const struct function_reference references[] = {
    REFERENCE("timbre_version", version),
    REFERENCE("timbre_set_num_threads", set_num_threads),
    REFERENCE("timbre_get_num_threads", get_num_threads),
    REFERENCE("timbre_last_status", last_status),
    REFERENCE("timbre_last_error", last_error),
    REFERENCE("timbre_set_log_callback", set_log_callback),
    REFERENCE("timbre_set_log_level", set_log_level),
    REFERENCE("timbre_load_options_init", load_options_init),
    REFERENCE("torch_get_last_error", get_last_error),
    REFERENCE("torch_free", free_block),
    REFERENCE("torch_get_device", get_device),
    REFERENCE("torch_cuda_available", cuda_available),
    REFERENCE("torch_is_torchscript", is_torchscript),
    REFERENCE("torch_load_model", load_model),
    REFERENCE("torch_unload_model", unload_model),
    REFERENCE("torch_inference", inference),
    REFERENCE("torch_inference_audio", inference_audio),
    REFERENCE("torch_model_info", model_info),
    REFERENCE("audio_read_wav", read_wav),
    REFERENCE("audio_write_wav", write_wav),
    REFERENCE("audio_free", free_audio),
    REFERENCE("audio_from_floats", from_floats),
    REFERENCE("audio_read_file", read_file),
    REFERENCE("audio_write_file", write_file),
    REFERENCE("audio_resample", resample),
    REFERENCE("audio_to_network_input", to_network_input),
    REFERENCE("timbre_write_npy", write_npy),
    REFERENCE("timbre_read_npy", read_npy),
    REFERENCE("timbre_free_array", free_array),
    REFERENCE("manifest_open", open_manifest),
    REFERENCE("manifest_count", count_manifest),
    REFERENCE("manifest_close", close_manifest),
    REFERENCE("wavlm_load", load_wavlm),
    REFERENCE("wavlm_load_with_options", load_wavlm_with_options),
    REFERENCE("wavlm_extract_features", extract_features),
    REFERENCE("wavlm_extract_layer_features", extract_layer_features),
    REFERENCE("wavlm_extract_all_layer_features", extract_all_layer_features),
    REFERENCE("wavlm_unload", unload_wavlm),
    REFERENCE("wavlm_get_last_error", wavlm_error),
    REFERENCE("freevc_load", load_freevc),
    REFERENCE("freevc_load_with_options", load_freevc_with_options),
    REFERENCE("freevc_unload", unload_freevc),
    REFERENCE("freevc_convert_audio", convert_audio),
    REFERENCE("freevc_convert", convert_files),
    REFERENCE("freevc_convert_files", convert_files_with_flags),
    REFERENCE("freevc_speaker_embedding", speaker_embedding),
    REFERENCE("freevc_voice_embedding", voice_embedding),
    REFERENCE("freevc_convert_with_embedding", convert_with_embedding),
    REFERENCE("freevc_get_last_error", freevc_error),
    REFERENCE("timbre_stream_options_init", stream_options_init),
    REFERENCE("timbre_stream_open", stream_open),
    REFERENCE("timbre_stream_push", stream_push),
    REFERENCE("timbre_stream_flush", stream_flush),
    REFERENCE("timbre_stream_latency_ms", stream_latency_ms),
    REFERENCE("timbre_stream_close", stream_close),
};

/* The count follows the table, so new entries need no change here. With 8-byte pointers an entry
   takes 16 bytes, and 55 entries give 880 / 16 = 55. The cast to int keeps the comparison with a
   signed index free of unsigned conversion. */
int timbre_c_header_functions(void) { return (int)(sizeof references / sizeof references[0]); }

/* The string returned is a literal with static lifetime, so the caller must not free it. */
const char* timbre_c_header_function_name(int index) {
    if (index < 0 || index >= timbre_c_header_functions()) {
        /* Both ends are checked before the table is read: with 55 entries, 54 is the last valid
           index, while -1 and 55 give NULL. */
        return NULL;
    }
    return references[index].name;
}

/* Uses the record and each handle type by value and by pointer; returns the
 * record's field count when its layout is the declared one. */
int timbre_c_header_types(void) {
    float sample = 0.5f;
    /* The values are positional and rely on the declared order: samples, num_samples, sample_rate,
       channels, num_frames. Three of them are 1, so swapping those fields would not show in the
       values, only in the offsets below. The record borrows a local variable and must not outlive
       this call. */
    AudioData audio = {&sample, 1, 16000, 1, 1};
    /* The handles are used only as null pointers, which works even for a type that C knows by name
       alone. */
    TorchModel* model = NULL;
    WavLMContext* wavlm = NULL;
    FreeVCContext* freevc = NULL;
    ManifestData* manifest = NULL;
    int fields = 0;
    /* Each comparison adds 1 when it holds and 0 otherwise. With 8-byte pointers the expected
       offsets are 0, 8, 12, 16 and 20, giving 5. A 4-byte field inserted after sample_rate would
       move the last two and give 3. */
    fields += offsetof(AudioData, samples) == 0;
    fields += offsetof(AudioData, num_samples) == sizeof(float*);
    fields += offsetof(AudioData, sample_rate) == sizeof(float*) + 4;
    fields += offsetof(AudioData, channels) == sizeof(float*) + 8;
    fields += offsetof(AudioData, num_frames) == sizeof(float*) + 12;
    /* A wrong value yields -1, which no sum of the comparisons can produce, so it stays distinct
       from a layout mismatch. */
    return (model == NULL && wavlm == NULL && freevc == NULL && manifest == NULL && audio.samples == &sample &&
            audio.num_frames == 1)
               ? fields
               : -1;
}
