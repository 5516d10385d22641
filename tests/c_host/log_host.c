/* A plain C11 host of the shared library: it takes the library's log lines
 * through a callback and reads the status and text of each failure. It prints
 * what it received to stdout, one record a line:
 *   log <level> <line>
 *   call <name> <result> <status> <text or "(null)">
 * Usage: log_host MANIFEST WAVLM SOURCE.wav TARGET.wav OUT.wav MISSING.wav */
#include <stdio.h>

#include "timbre.h"

static void take_line(int32_t level, const char* line, void* user_data) {
    FILE* out = (FILE*)user_data;
    fprintf(out, "log %d %s\n", (int)level, line);
}

static void report(const char* name, int result) {
    const char* text = timbre_last_error();
    printf("call %s %d %d %s\n", name, result, (int)timbre_last_status(), text != NULL ? text : "(null)");
}

int main(int argc, char** argv) {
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
