/*
 * Drives the C interface from a checkpoint file through feature extraction to the unload, checking
 * results, error text and the log on stderr. The tests pickle a dictionary to a temporary path, or
 * take a fixture, load it under a StderrCapture and then look both at the log and at the network
 * inside the returned context. A successful load hands back a context that the test must unload,
 * while feature buffers are copied and released by the extract helper. Loaded and skipped counts
 * in the log add up to the network's 487 parameters.
 */
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <torch/csrc/jit/serialization/pickle.h>

#include "support/test_support.h"
#include "timbre.h"
#include "speech_encoder/checkpoint_names.h"
#include "speech_encoder/encoder_layer.h"
#include "wavlm/wavlm_context.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::tensors_identical;

using Entries = c10::impl::GenericDict;

// A dictionary with string keys and values of any kind.
Entries string_dict() { return Entries(c10::StringType::get(), c10::AnyType::get()); }

void save(const std::string& path, const c10::IValue& value) {
    const std::vector<char> bytes = torch::jit::pickle_save(value);
    timbre::test::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// {"cfg": {...}, "model": state}, as the training code saves it.
c10::IValue checkpoint_of(const Entries& state) {
    Entries top = string_dict();
    Entries cfg = string_dict();
    cfg.insert(std::string("encoder_layers"), int64_t{24});
    top.insert("cfg", cfg);
    top.insert("model", state);
    return top;
}

// Counts occurrences that do not overlap, as the search resumes after the match just found. The
// needle must not be empty, or the search would never advance.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

torch::Tensor input_weight() {
    // Seeding at each call makes the function return the same values every time, so a test can
    // write the tensor to a checkpoint and later call again for the expected copy. It also resets
    // the global generator.
    torch::manual_seed(41);
    return torch::randn({1024, 512}) * 0.05;
}

TEST(WavLMLoad, MalformedCheckpointsFailAndLeaveNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::vector<std::string> lines; // each must appear in the log (the failure's text is its last line)
    };
    const auto tensor_state = [] {
        Entries state = string_dict();
        state.insert("unrelated.weight", torch::ones({2}));
        return state;
    };
    // The cases go wrong at different depths: the root is not a dictionary, the bytes are no
    // pickle, the "model" entry is missing or has the wrong type, a key is no string, or no name
    // matches. The last gets as far as its count, 0 + 487, and must still fail.
    const std::vector<Case> cases = {
        {"list.pt", [](const std::string& p) { save(p, c10::List<int64_t>({1, 2, 3})); },
         {": the checkpoint is not a dict (found: list)\n"}},
        {"empty.pt", [](const std::string& p) { timbre::test::write_bytes(p, {}); },
         {"[wavlm] Read 0 bytes from ", "[wavlm] ERROR: Failed to load state dict: "}},
        {"garbage.pt", [](const std::string& p) { timbre::test::write_text(p, "not a checkpoint at all"); },
         {"[wavlm] Read 23 bytes from ", "[wavlm] ERROR: Failed to load state dict: "}},
        {"no_model.pt",
         [](const std::string& p) {
             Entries top = string_dict();
             top.insert("cfg", int64_t{1});
             save(p, top);
         },
         {"[wavlm] Checkpoint keys: cfg \n", ": no entry \"model\"\n"}},
        {"model_not_dict.pt",
         [](const std::string& p) {
             Entries top = string_dict();
             top.insert("cfg", int64_t{1});
             top.insert("model", torch::ones({3}));
             save(p, top);
         },
         {"[wavlm] Checkpoint keys: cfg model \n", ": its \"model\" entry is not a dict (found: tensor)\n"}},
        {"int_key.pt",
         [&](const std::string& p) {
             Entries top(c10::IntType::get(), c10::AnyType::get());
             top.insert(int64_t{7}, tensor_state());
             save(p, top);
         },
         {": a top-level key is not a string (found: int)\n"}},
        {"nothing_matches.pt", [&](const std::string& p) { save(p, checkpoint_of(tensor_state())); },
         {"[wavlm] Loaded 0 params, skipped 487\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        c.write(path);
        StderrCapture capture;
        EXPECT_EQ(wavlm_load(path.c_str(), 0), nullptr);
        const std::string log = capture.text();
        const std::string failure = "Failed to load state dict: " + path + ": ";
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(contains(log, line)) << line << "\nin:\n" << log;
        }
        // rfind with position 0 can match at the very start alone, so it tests for a prefix: the
        // read is logged before any complaint about the content.
        EXPECT_EQ(log.rfind("[wavlm] Read " + std::to_string(std::filesystem::file_size(path)) + " bytes from " + path + "\n", 0),
                  0u)
            << log;
        const std::string text = wavlm_get_last_error() != nullptr ? wavlm_get_last_error() : "";
        EXPECT_EQ(text.rfind(failure, 0), 0u) << text;
        const std::string last_line = "[wavlm] ERROR: " + text + "\n";
        // An ends-with test; the size comes first because the unsigned subtraction would wrap on a
        // shorter log.
        EXPECT_TRUE(log.size() >= last_line.size() && log.compare(log.size() - last_line.size(), last_line.size(), last_line) == 0)
            << log;
        EXPECT_EQ(count_of(log, "[wavlm] ERROR: "), 1u) << log;
        EXPECT_FALSE(contains(log, "Ready")) << log;
    }
}

// Copies the features into a vector and releases the library's buffer with torch_free, so callers
// own plain memory. A failed call gives an empty vector; dim and frames then hold whatever the
// call left in them.
std::vector<float> extract(WavLMContext* context, const std::vector<float>& samples, int32_t& dim, int32_t& frames) {
    float* features =
        wavlm_extract_features(context, samples.data(), static_cast<int32_t>(samples.size()), &dim, &frames);
    if (features == nullptr) {
        return {};
    }
    std::vector<float> copy(features, features + static_cast<size_t>(dim) * static_cast<size_t>(frames));
    torch_free(features);
    return copy;
}

TEST(WavLMLoad, PartialCheckpointLoadsAndExtracts) {
    TempDir dir;
    const std::string path = dir.path("partial.pt");
    Entries state = string_dict();
    state.insert("post_extract_proj.weight", input_weight().to(torch::kDouble)); // converted on copying
    save(path, checkpoint_of(state));

    StderrCapture capture;
    // The second argument 1 asks for CUDA; the expected device falls back to the CPU where there
    // is none.
    WavLMContext* context = wavlm_load(path.c_str(), 1);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    const std::string device = torch::cuda::is_available() ? "cuda" : "cpu";
    EXPECT_EQ(log.rfind("[wavlm] Read " + std::to_string(std::filesystem::file_size(path)) + " bytes from " + path +
                            "\n[wavlm] Checkpoint keys: cfg model \n",
                        0),
              0u)
        << log.substr(0, 300);
    // One of 487 parameters was supplied. A SKIP line gives the network's name first and the
    // checkpoint's name second; the three below are names the two spell differently.
    EXPECT_EQ(count_of(log, "[wavlm] SKIP: "), 486u);
    EXPECT_TRUE(contains(log, "[wavlm] SKIP: pos_conv_weight_g -> encoder.pos_conv.0.weight_g\n"));
    EXPECT_TRUE(contains(log, "[wavlm] SKIP: feature_extractor.conv_layers.3.2.bias -> "
                              "feature_extractor.conv_layers.3.2.1.bias\n"));
    EXPECT_TRUE(contains(log, "[wavlm] SKIP: encoder_layers.23.fc2.bias -> encoder.layers.23.fc2.bias\n"));
    EXPECT_FALSE(contains(log, "SKIP: post_extract_proj.weight"));
    const std::string tail = "[wavlm] Loaded 1 params, skipped 486\n[wavlm] Ready: " + path + " (device=" + device + ")\n";
    // With std::min a log shorter than the tail is compared whole instead of making substr throw.
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail);
    EXPECT_EQ(context->path, path);
    EXPECT_EQ(context->device.str(), device);
    // Exact although the file held doubles: float to double and back loses nothing, and
    // input_weight() reseeds to the same values.
    EXPECT_TRUE(tensors_identical(context->model->post_extract_proj->weight.detach().cpu(), input_weight()));

    torch::manual_seed(42);
    const torch::Tensor wave = 0.1 * torch::randn({16000});
    const std::vector<float> samples(wave.data_ptr<float>(), wave.data_ptr<float>() + 16000);
    const std::vector<float> untouched = samples;
    int32_t dim = -1;
    int32_t frames = -1;
    const std::vector<float> first = extract(context, samples, dim, frames);
    ASSERT_EQ(dim, 1024);
    // A frame covers 400 samples and the next starts 320 later: (16000 - 400) / 320 + 1 = 49,
    // rounded down.
    ASSERT_EQ(frames, 49);
    ASSERT_EQ(first.size(), 49u * 1024u);
    EXPECT_EQ(samples, untouched);
    // The same network called directly on a batch of one must give the same bits; contiguous()
    // makes the memory order match the flat copy that memcmp reads.
    const torch::Tensor direct = context->model->forward(wave.unsqueeze(0).to(context->device)).cpu();
    EXPECT_EQ(std::memcmp(first.data(), direct.contiguous().data_ptr<float>(), first.size() * sizeof(float)), 0);
    EXPECT_EQ(extract(context, samples, dim, frames), first);

    {
        StderrCapture bad;
        // A count of 0 is refused before the outputs are written, so the -1 marks survive; the too
        // short input below gets further and leaves both at 0.
        dim = -1;
        frames = -1;
        EXPECT_EQ(wavlm_extract_features(context, samples.data(), 0, &dim, &frames), nullptr);
        EXPECT_EQ(bad.text(), "[wavlm] ERROR: count is 0 (must be positive)\n");
        EXPECT_EQ(dim, -1);
        EXPECT_EQ(frames, -1);
    }
    {
        StderrCapture short_input;
        EXPECT_EQ(wavlm_extract_features(context, samples.data(), 399, &dim, &frames), nullptr);
        EXPECT_EQ(dim, 0);
        EXPECT_EQ(frames, 0);
        const std::string text = wavlm_get_last_error();
        EXPECT_EQ(text.rfind("Extract failed: ", 0), 0u) << text;
        EXPECT_EQ(short_input.text(), "[wavlm] ERROR: " + text + "\n");
    }

    // Four threads on one handle at once see what one thread sees.
    const std::vector<float> part(samples.begin(), samples.begin() + 8000);
    int32_t alone_dim = 0;
    int32_t alone_frames = 0;
    // Half the samples give (8000 - 400) / 320 + 1 = 24 frames, rounded down, and this run on one
    // thread is the yardstick for the four.
    const std::vector<float> alone = extract(context, part, alone_dim, alone_frames);
    ASSERT_EQ(alone_frames, 24);
    // Sized up front: each thread writes its own element, so the vectors never reallocate and no
    // lock is needed.
    std::vector<std::vector<float>> results(4);
    std::vector<std::pair<int32_t, int32_t>> shapes(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is shared by reference and outlives the joins.
        threads.emplace_back([&, i] { results[i] = extract(context, part, shapes[i].first, shapes[i].second); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(shapes[i], std::make_pair(alone_dim, alone_frames));
        EXPECT_EQ(results[i], alone) << "thread " << i;
    }

    StderrCapture unload;
    wavlm_unload(context);
    EXPECT_EQ(unload.text(), "[wavlm] Unloaded\n");
}

TEST(WavLMLoad, WrongShapesAndNonTensorsAreSkipped) {
    TempDir dir;
    const std::string path = dir.path("mixed.pt");
    Entries state = string_dict();
    // The one entry that can be copied. The next has the right name but 64 positions instead of
    // 128, the third is a string, and the fourth matches no parameter and is not mentioned in the
    // log.
    state.insert("post_extract_proj.weight", input_weight());
    state.insert("encoder.pos_conv.0.weight_g", torch::full({1, 1, 64}, 3.0));
    state.insert("layer_norm.weight", std::string("not a tensor"));
    state.insert("unrelated.weight", torch::ones({4}));
    save(path, checkpoint_of(state));

    StderrCapture capture;
    WavLMContext* context = wavlm_load(path.c_str(), 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_EQ(count_of(log, "Shape mismatch"), 1u);
    EXPECT_TRUE(contains(log, "[wavlm] Shape mismatch: pos_conv_weight_g ours=[1, 1, 128] ckpt=[1, 1, 64]\n")) << log;
    EXPECT_TRUE(contains(log, "[wavlm] SKIP: layer_norm.weight -> layer_norm.weight\n"));
    EXPECT_FALSE(contains(log, "unrelated"));
    // 487 parameters less the one loaded and the one with the wrong shape: a mismatch has its own
    // line in place of a SKIP line, yet counts among the 486 skipped.
    EXPECT_EQ(count_of(log, "[wavlm] SKIP: "), 485u);
    EXPECT_TRUE(contains(log, "[wavlm] Loaded 1 params, skipped 486\n[wavlm] Ready: " + path + " (device=cpu)\n"));
    EXPECT_TRUE(tensors_identical(context->model->pos_conv_weight_g.detach(), torch::ones({1, 1, 128})));
    EXPECT_TRUE(tensors_identical(context->model->layer_norm->weight.detach(), torch::ones({512})));
    wavlm_unload(context);
}

TEST(WavLMLoad, PythonWrittenStateDictWithMetadata) {
    const std::string path = timbre::test::fixture_path("wavlm/post_extract_bias.pt");
    StderrCapture capture;
    WavLMContext* context = wavlm_load(path.c_str(), 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_TRUE(contains(log, "[wavlm] Checkpoint keys: cfg model \n")) << log;
    EXPECT_TRUE(contains(log, "[wavlm] Loaded 1 params, skipped 486\n"));
    const torch::Tensor expected = (torch::arange(1024) % 16 - 8).to(torch::kFloat) / 8;
    EXPECT_TRUE(tensors_identical(context->model->post_extract_proj->bias.detach(), expected));
    wavlm_unload(context);
}

TEST(WavLMLoad, CompleteCheckpointReproducesTheSavedNetwork) {
    TempDir dir;
    const std::string path = dir.path("complete.pt");
    // Identical results need the same thread count on both sides: the
    // library otherwise applies its own default at the load.
    ASSERT_EQ(timbre_set_num_threads(2), 0);
    torch::manual_seed(43);
    const torch::Tensor wave = 0.1 * torch::randn({1, 4000});
    torch::Tensor reference;
    {
        // Lives in its own block so that this network is freed before the load builds another; the
        // file and the reference output are what remains.
        timbre::wavlm::WavLMModel saved;
        saved->eval();
        {
            // Autograd refuses in-place changes to parameters that require gradients.
            torch::NoGradGuard no_grad;
            // Distinct values for the parameters that start as constants.
            for (auto& item : saved->named_parameters(true)) {
                // With their starting constants, a parameter the loader missed would look the same
                // as one it copied.
                if (item.key().find("norm") != std::string::npos || item.key().find("grep_a") != std::string::npos ||
                    item.key().find("pos_conv_weight_g") != std::string::npos) {
                    item.value().uniform_(0.5, 1.5);
                }
            }
        }
        // In the products of a float load: its weights packed once.
        saved->use_packed_products();
        reference = saved->forward(wave);
        Entries state = string_dict();
        for (const auto& item : saved->named_parameters(true)) {
            // Saved under the checkpoint's names, so the load has to go through the name mapping
            // for each parameter.
            state.insert(timbre::wavlm::wavlm_checkpoint_name(item.key()), item.value().detach());
        }
        save(path, checkpoint_of(state));
    }

    StderrCapture capture;
    WavLMContext* context = wavlm_load(path.c_str(), 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_FALSE(contains(log, "SKIP")) << log.substr(0, 500);
    EXPECT_FALSE(contains(log, "Shape mismatch"));
    EXPECT_TRUE(contains(log, "[wavlm] Loaded 487 params, skipped 0\n[wavlm] Ready: " + path + " (device=cpu)\n"));
    // The checkpoint copy and the device move keep q, k and v in their one storage.
    for (size_t i = 0; i < context->model->encoder_layers->size(); ++i) {
        EXPECT_TRUE(context->model->encoder_layers->at<timbre::wavlm::WavLMEncoderLayerImpl>(i).self_attn->projections_fused())
            << "layer " << i;
    }

    int32_t dim = 0;
    int32_t frames = 0;
    const std::vector<float> wave_samples(wave.data_ptr<float>(), wave.data_ptr<float>() + 4000);
    const std::vector<float> features = extract(context, wave_samples, dim, frames);
    ASSERT_EQ(frames, 12);
    ASSERT_EQ(dim, 1024);
    // from_blob borrows the vector's memory, so features must outlive got; the const_cast is there
    // because it takes a non-const pointer, and nothing writes through it.
    const torch::Tensor got = torch::from_blob(const_cast<float*>(features.data()), {1, 12, 1024}, torch::kFloat);
    EXPECT_TRUE(tensors_identical(got, reference));
    wavlm_unload(context);
}

} // namespace
