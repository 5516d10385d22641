/*
 * timbre: neural speech models behind a flat C interface.
 *
 * Conventions for every function below:
 *   - Nothing throws and nothing aborts; a pointer result is NULL on failure,
 *     a status result is 0 on success and -1 on failure, a predicate is 1 or 0.
 *   - NULL pointer arguments make the call fail in the ordinary way; the free
 *     and unload functions accept NULL and do nothing.
 *   - Buffers returned for the caller to keep come from the C heap (malloc) and
 *     are released with torch_free (or free).
 *   - Every function that can fail records its outcome for the calling thread:
 *     timbre_last_status() and timbre_last_error() tell what the last such call
 *     did (the query functions timbre_version, timbre_get_num_threads,
 *     timbre_last_status, timbre_last_error and *_get_last_error leave it alone).
 *   - Every unit writes one-line progress and failure messages, tagged
 *     "[audio_io]", "[torch_wrapper]", "[manifest]", "[wavlm]", "[freevc]", to
 *     stderr, or to the host's log callback (timbre_set_log_callback).
 *   - Samples and speaker embeddings must be finite: NaN or infinity fails with
 *     TIMBRE_ERROR_INVALID_ARGUMENT and no output; a network result that is not
 *     finite (finite input far outside [-1, 1]) fails with TIMBRE_ERROR_MODEL
 *     instead of being returned or written.
 *   - Calls run synchronously on the calling thread; error texts are per thread.
 *     A handle may serve several threads at once but must not be used during or
 *     after its unload.
 */
#ifndef TIMBRE_H
#define TIMBRE_H

#include <stdint.h>

/* The library is built with hidden visibility; these are its exports. */
#define TIMBRE_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TIMBRE_NOEXCEPT noexcept
extern "C" {
#else
#define TIMBRE_NOEXCEPT
#endif

/* ---- Records and handles ------------------------------------------------ */

/* Audio crossing the interface. Channels are interleaved frame by frame.
 * A record filled by audio_read_wav, audio_read_file or audio_resample owns
 * `samples` (release with audio_free); one built by audio_from_floats only
 * borrows the caller's array. */
typedef struct AudioData {
    float* samples;      /* num_samples floats, nominally in [-1, 1] */
    int32_t num_samples; /* count over all channels */
    int32_t sample_rate; /* frames per second */
    int32_t channels;
    int32_t num_frames;  /* num_samples / channels */
} AudioData;

typedef struct TorchModel TorchModel;       /* a loaded TorchScript module */
typedef struct WavLMContext WavLMContext;   /* a loaded speech encoder (WavLM Large, or one of its family) */
typedef struct FreeVCContext FreeVCContext; /* a loaded voice converter */
typedef struct ManifestData ManifestData;   /* index of a weights manifest archive */

/* ---- Status, log and load options ---------------------------------------- */

/* What the calling thread's last call failed on. */
typedef enum TimbreStatus {
    TIMBRE_OK = 0,
    TIMBRE_ERROR_INVALID_ARGUMENT, /* a NULL, negative or out-of-range argument */
    TIMBRE_ERROR_IO,               /* a file could not be opened, read or written */
    TIMBRE_ERROR_FORMAT,           /* a file's content is damaged or not of its kind */
    TIMBRE_ERROR_MODEL,            /* a model is incomplete or does not fit its network, or its code failed */
    TIMBRE_ERROR_UNSUPPORTED,      /* valid, but beyond what this build does */
    TIMBRE_ERROR_OUT_OF_MEMORY,
    TIMBRE_ERROR_INTERNAL          /* anything else: a fault of the library */
} TimbreStatus;

/* The status of this thread's last call: TIMBRE_OK after a success. */
TIMBRE_API TimbreStatus timbre_last_status(void) TIMBRE_NOEXCEPT;

/* Why this thread's last call failed (which file, which entry, expected and
 * found), or NULL after a success. Owned by the library; valid until this
 * thread's next call of a function that records its outcome, or its exit. */
TIMBRE_API const char* timbre_last_error(void) TIMBRE_NOEXCEPT;

/* Log levels, most severe first. A line passes when its level is at most the
 * level set. */
#define TIMBRE_LOG_ERROR 0
#define TIMBRE_LOG_WARNING 1
#define TIMBRE_LOG_INFO 2  /* progress: what was loaded, read, written */
#define TIMBRE_LOG_DEBUG 3 /* tensor statistics of each conversion */

/* Receives each log line (tag first, no newline; valid during the call only).
 * It may be called from any thread that calls the library, one line at a time,
 * and must not call back into the library. */
typedef void (*TimbreLogCallback)(int32_t level, const char* line, void* user_data);

/* Sends every line to `cb` with `user_data` from now on; NULL restores the
 * default, which writes each line and a newline to stderr. */
TIMBRE_API void timbre_set_log_callback(TimbreLogCallback cb, void* user_data) TIMBRE_NOEXCEPT;

/* Lines above `level` are dropped (before they are formatted). The default is
 * TIMBRE_LOG_DEBUG: every line. A level below TIMBRE_LOG_ERROR drops them all. */
TIMBRE_API void timbre_set_log_level(int32_t level) TIMBRE_NOEXCEPT;

#define TIMBRE_DEVICE_CPU 0
#define TIMBRE_DEVICE_CUDA 1    /* when a usable CUDA device is present, else the CPU with a warning line */
#define TIMBRE_PRECISION_FLOAT32 0
/* Matrix products and convolutions in bfloat16 with float32 sums, the rest in
 * float32. On the CPU it needs AVX-512 BF16 instructions: without them the
 * load fails with TIMBRE_ERROR_UNSUPPORTED. */
#define TIMBRE_PRECISION_BFLOAT16 1

/* How a network is loaded. Fill with timbre_load_options_init, then change
 * fields; struct_size lets later versions grow the record. */
typedef struct TimbreLoadOptions {
    int32_t struct_size; /* sizeof(TimbreLoadOptions), set by timbre_load_options_init */
    int32_t device;      /* TIMBRE_DEVICE_* */
    int32_t precision;   /* TIMBRE_PRECISION_* */
    int32_t strict;      /* 1: refuse a model that does not fill every tensor of its network; 0: load what matches */
    int32_t reserved[7]; /* zero */
    /* 1: the speaker encoder's mel filterbank on the HTK mel scale, as the
     * library built it before this field existed (for embeddings made then);
     * 0 (the default): the Slaney mel scale with Slaney area normalisation,
     * which the published speaker-encoder weights were trained on. A record
     * of the earlier struct_size, which ends before this field, loads with 0. */
    int32_t htk_speaker_mel;
} TimbreLoadOptions;

/* The defaults: CPU, float32, strict, the Slaney speaker filterbank. NULL is a no-op. */
TIMBRE_API void timbre_load_options_init(TimbreLoadOptions* options) TIMBRE_NOEXCEPT;

/* ---- Library ------------------------------------------------------------ */

/* The library's version text, e.g. "0.1.0". Static storage, never freed. */
TIMBRE_API const char* timbre_version(void) TIMBRE_NOEXCEPT;

/* Threads of libtorch's intra-op pool and of the BLAS pool for every network
 * call from now on, on any calling thread: n > 0 that many; 0 the default, which
 * is OMP_NUM_THREADS when the host set it, else the cores the process may run
 * on (its CPU affinity, limited by its cgroup CPU quota). Without a call, the
 * first network load applies the default. 0 on success, -1 for a negative n
 * or one past what the machine runs: 4 threads per processor it has, and at
 * least 64 (TIMBRE_ERROR_INVALID_ARGUMENT; see torch_get_last_error). */
TIMBRE_API int32_t timbre_set_num_threads(int32_t n) TIMBRE_NOEXCEPT;

/* The thread count in force: the one set, else the default that the first
 * network load applies. Sets no error text. */
TIMBRE_API int32_t timbre_get_num_threads(void) TIMBRE_NOEXCEPT;

/* ---- API frame ---------------------------------------------------------- */

/* Last failure of the TorchScript runner or of timbre_set_num_threads on this
 * thread, or NULL if the last such call succeeded. Owned by the library; valid
 * until this thread's next torch_is_torchscript/load_model/model_info/inference
 * or timbre_set_num_threads call, or its exit. */
TIMBRE_API const char* torch_get_last_error(void) TIMBRE_NOEXCEPT;

/* Releases a buffer returned by the library (the C heap's free). NULL is a no-op. */
TIMBRE_API void torch_free(void* block) TIMBRE_NOEXCEPT;

/* "cuda" or "cpu", decided once at the first call; the same static pointer
 * on every later call. Never freed. */
TIMBRE_API const char* torch_get_device(void) TIMBRE_NOEXCEPT;

/* 1 if a usable CUDA device is reported right now, else 0; asked afresh each call. */
TIMBRE_API int torch_cuda_available(void) TIMBRE_NOEXCEPT;

/* ---- TorchScript runner ------------------------------------------------- */

/* 1 if the framework's TorchScript loader accepts the file on the CPU, else 0
 * (also for NULL, a missing file and an archive refused before the loader).
 * Costs a full load. A predicate: either answer records TIMBRE_OK, sets no
 * error text and writes no line; only a call that cannot decide (out of
 * memory) gives 0 with its failure recorded. */
TIMBRE_API int torch_is_torchscript(const char* path) TIMBRE_NOEXCEPT;

/* Loads a TorchScript model in evaluation mode; cuda_flag 0 = CPU, non-zero =
 * CUDA when available (else the CPU, with a warning line). NULL on failure
 * (see torch_get_last_error; its text begins with the path): a NULL path is
 * TIMBRE_ERROR_INVALID_ARGUMENT, a file that cannot be opened or read
 * TIMBRE_ERROR_IO, a damaged archive or a file the loader does not know
 * TIMBRE_ERROR_FORMAT, the loader's flatbuffer format TIMBRE_ERROR_UNSUPPORTED,
 * a sound archive whose model the loader refuses TIMBRE_ERROR_MODEL. Zip
 * archives are checked before the loader sees them (the rules are those of
 * the library's zip reader): every record inside the file and matching its
 * checksum. Release with torch_unload_model. */
TIMBRE_API TorchModel* torch_load_model(const char* path, int cuda_flag) TIMBRE_NOEXCEPT;

/* Releases a model handle. NULL is a no-op. Records TIMBRE_OK and leaves
 * torch_get_last_error's text alone. */
TIMBRE_API void torch_unload_model(TorchModel* model) TIMBRE_NOEXCEPT;

/* Runs forward on a [1, length] float tensor copied from `input`; returns the
 * output's elements flattened (row-major) in a new buffer the caller frees with
 * torch_free, and its element count in *out_length (an empty output gives a
 * block to free and 0). NULL on failure: TIMBRE_ERROR_INVALID_ARGUMENT for a
 * NULL pointer or a length below 1 (*out_length untouched), TIMBRE_ERROR_MODEL
 * when the model has no forward, its code fails or its output is not a float32
 * tensor, TIMBRE_ERROR_UNSUPPORTED for an output of more than 2147483647
 * elements (*out_length is 0 then). */
TIMBRE_API float* torch_inference(TorchModel* model, const float* input, int32_t length,
                                  int32_t* out_length) TIMBRE_NOEXCEPT;

/* Reserved entry: always fails with -1, TIMBRE_ERROR_UNSUPPORTED and an error
 * text. */
TIMBRE_API int torch_inference_audio(void) TIMBRE_NOEXCEPT;

/* The model's path, device and parameters as JSON text in a new buffer the
 * caller frees with torch_free; path and names are escaped as JSON strings.
 * NULL on failure (TIMBRE_ERROR_INVALID_ARGUMENT for NULL). */
TIMBRE_API char* torch_model_info(TorchModel* model) TIMBRE_NOEXCEPT;

/* ---- WAV audio I/O ------------------------------------------------------ */

/* Reads a 16-bit PCM WAV file (plain, or extensible with the PCM sub-format)
 * into *out (all fields zeroed first; samples scaled by 1/32768, channels
 * interleaved). 0 on success, -1 on failure, after which *out is all zero. A
 * data chunk of size 0xFFFFFFFF or 0x7FFFF000 (as programs writing to a pipe leave it) is
 * read to the end of the file, with a warning line; any chunk that claims
 * more bytes than the file holds is a failure (TIMBRE_ERROR_FORMAT: a file cut
 * short, as for every container audio_read_file reads), and so are a channel count outside
 * 1..64 and a sample rate outside 1000..768000 Hz (TIMBRE_ERROR_UNSUPPORTED).
 * The caller releases out->samples with audio_free. */
TIMBRE_API int audio_read_wav(const char* path, AudioData* out) TIMBRE_NOEXCEPT;

/* Writes audio->num_samples samples as a 16-bit PCM WAV file (44-byte header;
 * samples clipped to [-1, 1], scaled by 32767 and truncated; a NaN or
 * infinite sample fails with TIMBRE_ERROR_INVALID_ARGUMENT naming its index).
 * The file is written beside `path` and renamed over it only when complete
 * (a symbolic link stays and its file is replaced), so a failure, or a
 * process killed part-way, leaves `path` as it was; a character device or a
 * pipe is written straight through, and a name of an open descriptor
 * (/dev/stdout, /dev/fd/N) through that descriptor from its current offset
 * (so a file behind ">>" keeps what it held). 0 on success; -1 when an
 * argument is bad (channels above 64, a sample rate outside 1000..768000 Hz,
 * more samples than the header's 32-bit sizes count:
 * TIMBRE_ERROR_INVALID_ARGUMENT), `path` names a directory, socket or block
 * device, or any write fails (with the system's reason). */
TIMBRE_API int audio_write_wav(const char* path, const AudioData* audio) TIMBRE_NOEXCEPT;

/* Frees audio->samples (C heap) and zeroes samples and num_samples. NULL and
 * an already freed record are no-ops. */
TIMBRE_API void audio_free(AudioData* audio) TIMBRE_NOEXCEPT;

/* A record that borrows `samples` (no copy). channels <= 0 counts as 1. */
TIMBRE_API AudioData audio_from_floats(float* samples, int32_t num_samples, int32_t sample_rate,
                                       int32_t channels) TIMBRE_NOEXCEPT;

/* ---- Audio files of every common format, resampling ----------------------- */

/* Reads an audio file of any format this build's libsndfile decodes (WAV of
 * every PCM width and float, WAVE_FORMAT_EXTENSIBLE, AIFF, FLAC, Ogg Vorbis,
 * Ogg Opus, MP3, and more) into *out (all fields zeroed first): samples as
 * floats, channels interleaved, integer encodings scaled by 2^-(bits-1) (so a
 * 16-bit file gives the values audio_read_wav gives), float encodings as
 * stored; out->channels is at least 1. 0 on success; -1 on failure, after
 * which *out is all zero: a file that cannot be opened (TIMBRE_ERROR_IO), is
 * not audio, is damaged, holds less than its header declares (frames, or
 * the bytes of its data: a file of any container cut short; a size of all
 * ones bits, which a writer to a pipe leaves, declares none) or holds a
 * sample that is not finite (TIMBRE_ERROR_FORMAT),
 * or has an encoding this build does not decode, a channel count outside
 * 1..64, a rate outside 1000..768000 Hz or more than 2147483647 samples
 * (TIMBRE_ERROR_UNSUPPORTED). The text names the file. The caller releases
 * out->samples with audio_free. */
TIMBRE_API int32_t audio_read_file(const char* path, AudioData* out) TIMBRE_NOEXCEPT;

/* Writes audio->num_samples samples, whole frames of audio->channels (1..64)
 * at audio->sample_rate (1000..768000 Hz), as 16-bit PCM in the format that
 * the extension of `path` names in any letter case: .wav (WAV) or .flac
 * (FLAC); another extension fails with TIMBRE_ERROR_UNSUPPORTED. Each sample
 * is scaled by 32768, rounded to the nearest integer and clipped to
 * [-32768, 32767] (a NaN or infinite sample fails with
 * TIMBRE_ERROR_INVALID_ARGUMENT naming its index), so the samples audio_read_file gives of a
 * 16-bit file are written back unchanged. The file is replaced as
 * audio_write_wav replaces it (atomically; a device or pipe is written
 * straight through). 0 on success; -1 when an argument is bad, or the file
 * cannot be encoded or written. */
TIMBRE_API int32_t audio_write_file(const char* path, const AudioData* audio) TIMBRE_NOEXCEPT;

/* Resamples *in (in->channels 1..64, in->sample_rate 1000..768000 Hz, whole
 * frames) to `rate` (1000..768000 Hz) into *out, a record other than *in (all
 * fields zeroed first): every channel low-pass filtered below the lower
 * Nyquist frequency (libsoxr's high-quality preset, linear phase, no delay),
 * frames * rate / in->sample_rate frames rounded to the nearest (halves up);
 * the same rate gives a copy. 0 on success; -1 on failure, after which *out
 * is all zero (for a bad argument after the NULL checks): a result of more
 * than 64 times the input's samples or more than 2147483647 samples is
 * refused with TIMBRE_ERROR_UNSUPPORTED before anything is allocated. The
 * caller releases out->samples with audio_free. */
TIMBRE_API int32_t audio_resample(const AudioData* in, int32_t rate, AudioData* out) TIMBRE_NOEXCEPT;

/* Samples per second of every network's input (wavlm_extract_*,
 * freevc_convert_audio, freevc_speaker_embedding). */
#define TIMBRE_NETWORK_RATE 16000

/* *in (in->channels 1..64, in->sample_rate 1000..768000 Hz) as the networks
 * take it, into *out, a record other than *in (all fields zeroed first): one
 * channel, the channels averaged frame by frame (a trailing partial frame
 * dropped), then brought to TIMBRE_NETWORK_RATE as audio_resample does
 * (band-limited) unless it is there already. audio_read_file followed by this
 * call is how the timbre tool reads every recording it gives a network. Logs a
 * line for each step taken. 0 on success; -1 on failure, after which *out is
 * all zero (for a bad argument after the NULL checks): a result of more than
 * 2147483647 samples is refused with TIMBRE_ERROR_UNSUPPORTED before anything
 * is allocated. The caller releases out->samples with audio_free. */
TIMBRE_API int32_t audio_to_network_input(const AudioData* in, AudioData* out) TIMBRE_NOEXCEPT;

/* ---- NumPy arrays ---------------------------------------------------------- */

/* A float32 array read by timbre_read_npy. It owns `values` and `shape`
 * (release both with timbre_free_array). */
typedef struct TimbreArray {
    float* values;  /* count floats in C order (row-major); a block to free even when count is 0 */
    int64_t count;  /* the product of the sizes: 1 for a scalar, 0 when a size is 0 */
    int64_t* shape; /* ndim sizes; a block to free even when ndim is 0 */
    int32_t ndim;
} TimbreArray;

/* Writes `values`, a C-order float32 array of the `ndim` (0..64) sizes in
 * `shape`, as a NumPy .npy file (format 1.0, '<f4', the header padded with
 * blanks to a multiple of 64 bytes). The file is replaced as audio_write_wav
 * replaces it (atomically; a character device or a pipe, /dev/stdout among
 * them, is written straight through). `values` may be NULL only when a size is
 * 0, `shape` only when ndim is 0. 0 on success; -1 for a bad argument (a
 * negative size, more than 2^40 elements: TIMBRE_ERROR_INVALID_ARGUMENT) or a
 * failed write (TIMBRE_ERROR_IO, with the system's reason; `path` stays as it
 * was). */
TIMBRE_API int32_t timbre_write_npy(const char* path, const float* values, const int64_t* shape,
                                    int32_t ndim) TIMBRE_NOEXCEPT;

/* Reads a NumPy .npy file (format 1.0, 2.0 or 3.0) of a C-order little-endian
 * float32 array into *out (all fields zeroed first). The whole file is read,
 * so `path` may be a pipe (/dev/stdin). 0 on success; -1 on failure, after
 * which *out is all zero: a file that cannot be read (TIMBRE_ERROR_IO); one
 * that is not an .npy file, whose header is damaged or cut short, or whose
 * data is not exactly what its shape needs (TIMBRE_ERROR_FORMAT); another
 * format version, element type or order (TIMBRE_ERROR_UNSUPPORTED). The text
 * begins with `path`. Release with timbre_free_array. */
TIMBRE_API int32_t timbre_read_npy(const char* path, TimbreArray* out) TIMBRE_NOEXCEPT;

/* Frees array->values and array->shape and zeroes the record. NULL and an
 * already freed record are no-ops. */
TIMBRE_API void timbre_free_array(TimbreArray* array) TIMBRE_NOEXCEPT;

/* ---- Weights manifest --------------------------------------------------- */

/* Indexes a weights manifest archive. NULL on failure (see
 * timbre_last_error). Release with manifest_close. */
TIMBRE_API ManifestData* manifest_open(const char* path) TIMBRE_NOEXCEPT;

/* Number of tensor entries, or -1 for NULL. */
TIMBRE_API int manifest_count(const ManifestData* manifest) TIMBRE_NOEXCEPT;

/* Releases a manifest index. NULL is a no-op. */
TIMBRE_API void manifest_close(ManifestData* manifest) TIMBRE_NOEXCEPT;

/* ---- Speech-encoder features (WavLM Large and its family) ---------------- */

/* The fewest samples wavlm_extract_* take: one frame's receptive field. */
#define TIMBRE_WAVLM_MINIMUM_SAMPLES 400

/* Builds WavLM Large and fills it from a framework checkpoint (zip or legacy
 * format) whose "model" entry is the state dict; or, when checkpoint_path is
 * a folder of the transformers library's layout, builds the encoder its
 * config.json describes (WavLM, HuBERT or wav2vec 2.0 of any size) and fills
 * it from its model.safetensors (mapped, float32 weights used in place;
 * float16 and bfloat16 converted) or else its pytorch_model.bin. cuda_flag as
 * for torch_load_model, without the warning. NULL on failure (see
 * wavlm_get_last_error). Release with wavlm_unload. */
TIMBRE_API WavLMContext* wavlm_load(const char* checkpoint_path, int cuda_flag) TIMBRE_NOEXCEPT;

/* wavlm_load with options (NULL = the defaults); a struct_size this library
 * does not know, or a field out of range, fails with
 * TIMBRE_ERROR_INVALID_ARGUMENT before the file is opened. With `strict` (the
 * default), a checkpoint that does not fill every parameter of the network
 * (missing, or of another shape) fails with TIMBRE_ERROR_MODEL, saying how
 * many of how many it filled and naming the first ones missing. */
TIMBRE_API WavLMContext* wavlm_load_with_options(const char* checkpoint_path,
                                                 const TimbreLoadOptions* options) TIMBRE_NOEXCEPT;

/* Features of 16 kHz mono samples: a new buffer of frames x dim floats,
 * frame-major (dim is the encoder's width, 1024 for WavLM Large; one frame
 * per 320 samples; at least
 * TIMBRE_WAVLM_MINIMUM_SAMPLES samples are needed). The caller frees it with
 * torch_free. NULL on failure; the out-values are untouched for bad arguments
 * and 0 for other failures. */
TIMBRE_API float* wavlm_extract_features(WavLMContext* context, const float* samples, int32_t count,
                                         int32_t* out_dim, int32_t* out_frames) TIMBRE_NOEXCEPT;

/* One hidden state of the transformer instead of the final features, in the
 * same form and with the same rules as wavlm_extract_features: layer 0 is the
 * transformer's input (the projected waveform features plus the positional
 * convolution), 1..L-1 the output of that layer, and L (the encoder's layer
 * count, 24 for WavLM Large) the last state, which is wavlm_extract_features'
 * result bit for bit: in WavLM Large, whose layers normalise their own
 * inputs, the residual sums as they are and the last one after the final
 * layer norm; in an encoder with post-norm layers each layer's normalised
 * output. The layers after `layer` do not run. A layer outside 0..L fails
 * with TIMBRE_ERROR_INVALID_ARGUMENT. */
TIMBRE_API float* wavlm_extract_layer_features(WavLMContext* context, const float* samples, int32_t count,
                                               int32_t layer, int32_t* out_dim,
                                               int32_t* out_frames) TIMBRE_NOEXCEPT;

/* Every hidden state, layers 0..L as wavlm_extract_layer_features numbers
 * them, from one pass of the network: a new buffer of layers x frames x dim
 * floats, layer-major then frame-major (*out_layers is L + 1, 25 for WavLM
 * Large). Same ownership and out-value rules. */
TIMBRE_API float* wavlm_extract_all_layer_features(WavLMContext* context, const float* samples, int32_t count,
                                                   int32_t* out_layers, int32_t* out_dim,
                                                   int32_t* out_frames) TIMBRE_NOEXCEPT;

/* Releases a WavLM handle. NULL is a no-op. */
TIMBRE_API void wavlm_unload(WavLMContext* context) TIMBRE_NOEXCEPT;

/* Last failure of the WavLM unit on this thread, or NULL if there was none.
 * No call empties it. Owned by the library; valid until this thread's next
 * WavLM failure, or its exit. */
TIMBRE_API const char* wavlm_get_last_error(void) TIMBRE_NOEXCEPT;

/* ---- Voice conversion ----------------------------------------------------- */

/* Samples per second of the converted audio (mono). */
#define TIMBRE_FREEVC_OUTPUT_RATE 24000

/* Builds the voice converter from a weights manifest and, when wavlm_path is
 * not NULL, loads its WavLM companion (a failed companion load only warns:
 * the context then cannot convert). NULL on failure (see
 * freevc_get_last_error). Release with freevc_unload. */
TIMBRE_API FreeVCContext* freevc_load(const char* model_path, const char* wavlm_path,
                                      int cuda_flag) TIMBRE_NOEXCEPT;

/* freevc_load with options, checked as for wavlm_load_with_options. With
 * `strict` (the default), a manifest that does not fill every parameter of the
 * network (an entry missing, of another shape or outside its record) fails
 * with TIMBRE_ERROR_MODEL as for wavlm_load_with_options, and so does a WavLM
 * companion that fails to load (its reason in the text) or that is not WavLM
 * Large (a folder of another encoder). */
TIMBRE_API FreeVCContext* freevc_load_with_options(const char* model_path, const char* wavlm_path,
                                                   const TimbreLoadOptions* options) TIMBRE_NOEXCEPT;

/* Releases a converter and its WavLM companion. NULL is a no-op. */
TIMBRE_API void freevc_unload(FreeVCContext* context) TIMBRE_NOEXCEPT;

/* Speaks the words of `source` in the voice of `target` (both 16 kHz mono).
 * Returns *out_count samples of 24 kHz mono audio in a new buffer the caller
 * frees with torch_free. NULL on failure. */
TIMBRE_API float* freevc_convert_audio(FreeVCContext* context, const float* source, int32_t source_count,
                                       const float* target, int32_t target_count,
                                       int32_t* out_count) TIMBRE_NOEXCEPT;

/* File form of freevc_convert_audio: audio files that audio_read_file reads,
 * of any rate and channel count, in (channels averaged, then brought to
 * 16 kHz by linear interpolation without a low-pass filter), a 24 kHz mono
 * 16-bit WAV file out, written as audio_write_wav writes. 0 on success, -1 on
 * failure. */
TIMBRE_API int freevc_convert(FreeVCContext* context, const char* source_path, const char* target_path,
                              const char* output_path) TIMBRE_NOEXCEPT;

/* freevc_convert_files flags. */
#define TIMBRE_CONVERT_BAND_LIMITED 1 /* inputs brought to 16 kHz as audio_resample does */

/* freevc_convert with a choice of resampling: `flags` 0 is freevc_convert
 * (linear interpolation); TIMBRE_CONVERT_BAND_LIMITED resamples each input,
 * once its channels are averaged, band-limited as audio_resample does, so
 * nothing above 8 kHz folds back into what the networks hear. Any other bit
 * set fails with TIMBRE_ERROR_INVALID_ARGUMENT before a file is opened. */
TIMBRE_API int32_t freevc_convert_files(FreeVCContext* context, const char* source_path, const char* target_path,
                                        const char* output_path, int32_t flags) TIMBRE_NOEXCEPT;

/* The unit-length speaker embedding of a 16 kHz mono target, written to
 * out[0..255], for reuse with freevc_convert_with_embedding. 0 or -1. */
TIMBRE_API int freevc_speaker_embedding(FreeVCContext* context, const float* target, int32_t count,
                                        float out[256]) TIMBRE_NOEXCEPT;

/* The voice of several 16 kHz mono recordings of one speaker: the mean of
 * their unit-length speaker embeddings, renormalised to unit length, written
 * to out[0..255] as freevc_speaker_embedding writes one. targets[i] holds
 * counts[i] samples; `recordings` is at least 1. 0 or -1 (nothing written). */
TIMBRE_API int32_t freevc_voice_embedding(FreeVCContext* context, const float* const* targets, const int32_t* counts,
                                          int32_t recordings, float out[256]) TIMBRE_NOEXCEPT;

/* freevc_convert_audio with a precomputed speaker embedding in place of a
 * target recording. Same result ownership. */
TIMBRE_API float* freevc_convert_with_embedding(FreeVCContext* context, const float* source, int32_t count,
                                                const float embedding[256],
                                                int32_t* out_count) TIMBRE_NOEXCEPT;

/* ---- Streaming voice conversion -------------------------------------------- */

/* A conversion of audio that arrives in pieces (a microphone, a pipe). */
typedef struct TimbreStream TimbreStream;

/* How a stream converts. Fill with timbre_stream_options_init, then change
 * fields. Every span is a multiple of 20 ms (one content frame). Each block
 * is converted from content features over the left context, the block, the
 * crossfade and the lookahead, and faded into the block before it over the
 * crossfade; a block's output is ready block + crossfade + lookahead after
 * its first input sample. Longer context and lookahead come closer to
 * offline conversion, at a cost per block that grows with them. */
typedef struct TimbreStreamOptions {
    int32_t struct_size;  /* sizeof(TimbreStreamOptions), set by timbre_stream_options_init */
    int32_t block_ms;     /* 20..2000, default 200 */
    int32_t context_ms;   /* left context, 0..30000, default 800 */
    int32_t lookahead_ms; /* 0..30000, default 60 */
    int32_t crossfade_ms; /* 0..block_ms, default 40 */
    int32_t sample_rate;  /* of the input, 1000..768000 Hz, default 16000 */
    int32_t channels;     /* of the input, interleaved, 1..64 (averaged), default 1 */
    int32_t reserved[9];  /* zero */
} TimbreStreamOptions;

/* The defaults: 300 ms of algorithmic latency. NULL is a no-op. */
TIMBRE_API void timbre_stream_options_init(TimbreStreamOptions* options) TIMBRE_NOEXCEPT;

/* Opens a stream on a loaded converter (with its WavLM companion) in the voice
 * of a speaker embedding (freevc_speaker_embedding, or a voice file's 256
 * values); options NULL = the defaults. The converter must outlive the
 * stream; many streams may share one converter. A stream is used by one
 * thread at a time; the library creates no threads. NULL on failure:
 * TIMBRE_ERROR_INVALID_ARGUMENT for a NULL context or embedding, a
 * non-finite embedding, a struct_size this library does not know or a field
 * out of range (the text names it), TIMBRE_ERROR_MODEL for a converter
 * without WavLM. Release with timbre_stream_close. */
TIMBRE_API TimbreStream* timbre_stream_open(FreeVCContext* context, const float embedding[256],
                                            const TimbreStreamOptions* options) TIMBRE_NOEXCEPT;

/* Takes `count` input samples (interleaved over the stream's channels, whole
 * frames, at its rate; resampled band-limited to 16 kHz as they arrive) and
 * returns the converted 24 kHz mono samples ready so far, in a new buffer the
 * caller frees with torch_free, their number in *out_count (often 0: a buffer
 * to free all the same). count 0 is a no-op that returns an empty buffer. The
 * output is peak-normalised as in offline conversion by the peak of what the
 * stream has computed so far, its gain moving smoothly over each block; the
 * output does not depend on how the input is cut into pushes.
 * NULL on failure, with the stream unchanged and still usable: TIMBRE_ERROR_INVALID_ARGUMENT for a
 * NULL or closed stream, a NULL out_count, NULL samples with count > 0, a
 * negative count, a partial frame, NaN or infinity among the samples, or a
 * stream already flushed; TIMBRE_ERROR_MODEL when the networks fail. */
TIMBRE_API float* timbre_stream_push(TimbreStream* stream, const float* samples, int32_t count,
                                     int32_t* out_count) TIMBRE_NOEXCEPT;

/* The end of the input: returns the rest of the output (its last blocks see
 * the true end of the signal in place of a lookahead), as timbre_stream_push
 * returns output. Over the whole stream the output is 480 samples per 320 of
 * the input at 16 kHz, as long as offline conversion's; with a context and a
 * lookahead that cover the whole input it is offline conversion's result.
 * Afterwards pushes fail and flushes return nothing. */
TIMBRE_API float* timbre_stream_flush(TimbreStream* stream, int32_t* out_count) TIMBRE_NOEXCEPT;

/* The stream's algorithmic latency in milliseconds: block + lookahead +
 * crossfade (a resampled input adds its filter's few milliseconds). -1 for a
 * NULL or closed stream. */
TIMBRE_API int32_t timbre_stream_latency_ms(const TimbreStream* stream) TIMBRE_NOEXCEPT;

/* Releases a stream; its unflushed input is dropped. NULL is a no-op; so is a
 * stream already closed (which records TIMBRE_ERROR_INVALID_ARGUMENT). */
TIMBRE_API void timbre_stream_close(TimbreStream* stream) TIMBRE_NOEXCEPT;

/* Last failure of the voice-conversion unit on this thread, or NULL if there
 * was none. No call empties it. Owned by the library; valid until this
 * thread's next voice-conversion failure, or its exit. */
TIMBRE_API const char* freevc_get_last_error(void) TIMBRE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TIMBRE_H */
