// Feeds arbitrary bytes to the manifest reader twice: as the manifest text of
// a well-formed archive, and as the archive file itself.
//
// The framework's archive reader (libtorch 1.13) leaks its zip directory state
// when it refuses an archive after opening that directory (for example on a
// bad "version" record); tests/fuzz/lsan.supp suppresses those leaks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>

#include "timbre_manifest.h"

namespace {

// A few parameters whose names and shapes the seed manifests use.
struct SmallModule : torch::nn::Module {
    SmallModule() {
        register_parameter("w", torch::zeros({4}));
        register_parameter("g", torch::zeros({}));
        register_parameter("m", torch::zeros({2, 2}));
        register_module("sub", std::make_shared<torch::nn::Module>())->register_parameter("b", torch::zeros({3}));
    }
};

std::string scratch_path(const char* role) {
    return "/tmp/fuzz_manifest-" + std::to_string(::getpid()) + "-" + role + ".pt";
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
}

void read_everything(ManifestData* manifest, SmallModule& module) {
    for (const auto& item : manifest->entries) {
        at::Tensor tensor = manifest_get_tensor(manifest, item.first);
        if (tensor.defined() && tensor.numel() > 0) {
            volatile float first = tensor.data_ptr<float>()[0];
            volatile float last = tensor.data_ptr<float>()[tensor.numel() - 1];
            (void)first;
            (void)last;
        }
    }
    manifest_load_into_module(manifest, module, {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SmallModule module;
    static const std::string as_text = scratch_path("text");
    static const std::string as_archive = scratch_path("archive");

    {
        std::vector<float> storage(16, 0.5f);
        caffe2::serialize::PyTorchStreamWriter writer(as_text);
        writer.writeRecord("manifest.json", data, size);
        writer.writeRecord("data/s", storage.data(), storage.size() * sizeof(float));
        writer.writeEndOfFile();
    }
    if (ManifestData* manifest = manifest_load(as_text)) {
        read_everything(manifest, module);
        manifest_free(manifest);
    }

    write_file(as_archive, data, size);
    if (ManifestData* manifest = manifest_open(as_archive.c_str())) {
        read_everything(manifest, module);
        manifest_close(manifest);
    }
    return 0;
}
