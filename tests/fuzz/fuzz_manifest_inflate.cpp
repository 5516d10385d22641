// The manifest record's inflation: the input's first three bytes state the
// record's inflated size (up to 16 MB), the rest is its deflated data, in an
// archive the framework's reader indexes. A FORMAT refusal is the expected
// outcome of nearly every input; anything else but a manifest is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "timbre.h"
#include "timbre_manifest.h"
#include "zip/zip_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/fuzz_manifest_inflate-" + std::to_string(::getpid()) + ".pt";
    if (size < 3) {
        return 0;
    }
    const uint64_t stated = data[0] | (uint64_t{data[1]} << 8) | (uint64_t{data[2]} << 16);
    timbre::test::ZipPlan plan;
    plan.zip64_end = false;
    plan.entries.push_back({"archive/version", {'3', '\n'}});
    timbre::test::ZipPlan::Entry manifest{"archive/manifest.json", timbre::test::Bytes(data + 3, data + size), 8};
    manifest.stated_size = stated;
    plan.entries.push_back(manifest);
    const timbre::test::Bytes bytes = timbre::test::build_zip(plan);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::abort();
    }
    timbre_set_log_level(-1);
    if (ManifestData* loaded = manifest_open(path.c_str())) {
        manifest_close(loaded);
    } else if (timbre_last_status() != TIMBRE_ERROR_FORMAT) {
        std::abort();
    }
    return 0;
}
