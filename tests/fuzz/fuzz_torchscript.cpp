// TorchScript runner fuzz target: the input is written to a file, tested with
// torch_is_torchscript, loaded with torch_load_model and, when it loads,
// described with torch_model_info and unloaded. Refusals are expected
// outcomes, each with its text and a status that blames the file; a crash, a
// leak or a refusal blamed on the library is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input_file.h"
#include "timbre.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    const int recognised = torch_is_torchscript(path);
    if (timbre_last_status() != TIMBRE_OK) {
        std::abort();
    }
    TorchModel* model = torch_load_model(path, 0);
    // A file that loads passes the recogniser's identical load first (the
    // converse need not hold: switching to evaluation mode may still fail).
    if (model != nullptr && recognised != 1) {
        std::abort();
    }
    if (model == nullptr) {
        const char* error = torch_get_last_error();
        const TimbreStatus status = timbre_last_status();
        const bool blames_the_file =
            status == TIMBRE_ERROR_FORMAT || status == TIMBRE_ERROR_MODEL || status == TIMBRE_ERROR_UNSUPPORTED;
        if (error == nullptr || std::strncmp(error, path, std::strlen(path)) != 0 || !blames_the_file) {
            std::abort();
        }
        return 0;
    }
    if (char* info = torch_model_info(model)) {
        if (std::strlen(info) == 0) {
            std::abort();
        }
        torch_free(info);
    }
    torch_unload_model(model);
    return 0;
}
