// Multi-head self-attention; in WavLM its scores receive a relative position
// bias, scaled per head and per query frame by a learned gate.
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/embedding.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

#include "base/file_pages.h"
#include "kernels/packed_linear.h"
#include "speech_encoder/block_sizes.h"
#include "speech_encoder/position_bias.h"

namespace timbre::wavlm {

class WavLMAttentionImpl : public torch::nn::Module {
public:
    // WavLM's max_distance: from this key-to-query distance on, each side of
    // its table has one bucket (one value).
    static constexpr int64_t kOneBucketBeyond = 800;

    // `gated`: WavLM's gate of the bias (every layer has one; the table of
    // `num_buckets` rows, up to `max_distance` frames, only the first).
    // Without `initial_values` the projections' weights get none
    // (linear_layer.h); the q, k and v ones are of `projections_type`.
    WavLMAttentionImpl(int64_t embed_dim, int64_t num_heads, bool has_relative_bias, bool gated = true,
                       int64_t num_buckets = 320, int64_t max_distance = kOneBucketBeyond, bool initial_values = true,
                       torch::Dtype projections_type = torch::kFloat);
    ~WavLMAttentionImpl() override;

    // x [B, T, E]; bias [1, H, T, T] or undefined (no bias). Returns [B, T, E].
    torch::Tensor forward(torch::Tensor x, torch::Tensor bias);
    // The same with the bias in either form, the scores taken in `tiles`.
    torch::Tensor forward(const torch::Tensor& x, const PositionBias& bias, const kernels::AttentionTiles& tiles = {});

    // Bias of query frame i towards key frame j, [1, H, T, T], on the table's
    // device; undefined when this module has no table.
    torch::Tensor compute_bias(int32_t frames);
    // The same bias by key-minus-query offset, [H, 2T - 1] (see PositionBias);
    // undefined when this module has no table.
    torch::Tensor compute_bias_by_offset(int32_t frames);
    // From this distance on, each side of the table has one bucket.
    int64_t one_bucket_beyond() const { return max_distance; }

    // True while the q, k and v projections' weights and biases lie one after
    // another in one storage, so that one product computes all three.
    bool projections_fused() const;

    // bfloat16 products from now on (bfloat16_weights.cpp): the projections'
    // weights converted once, in place, the q, k and v ones kept in one
    // storage and packed where the framework can; the biases, the bias
    // table and the gate stay float.
    void use_bfloat16_products();
    // float32 products of the q, k and v projections (while fused: one
    // product) and of out_proj from weights packed once (packed_weights.cpp),
    // where the framework can pack them; the pages of those used in place
    // from a mapped file are dropped.
    void use_packed_products(const FilePages& mapped = FilePages());

    int64_t embed_dim;
    int64_t num_heads;
    int64_t head_dim;
    bool has_relative_bias;
    bool gated;
    int64_t num_buckets;
    int64_t max_distance;

    torch::nn::Linear q_proj{nullptr};
    torch::nn::Linear k_proj{nullptr};
    torch::nn::Linear v_proj{nullptr};
    torch::nn::Linear out_proj{nullptr};
    torch::nn::Embedding relative_attention_bias{nullptr};
    torch::Tensor grep_a;
    torch::nn::Linear grep_linear{nullptr};

private:
    // Moves the q, k and v parameters into one [3E, E] weight and [3E] bias.
    void fuse_projections(bool initial_values, torch::Dtype weight_type);
    // Table rows for relative positions (key frame minus query frame).
    torch::Tensor bias_of_relative(const torch::Tensor& relative);
    // Query, key and value of x [B, T, E] side by side, [B, T, 3E].
    torch::Tensor project(const torch::Tensor& x);
    // Per-head, per-frame factor of the bias, [B, H, T, 1], from the layer
    // input x [B, T, E] split into heads (not from the projected query).
    torch::Tensor bias_gate(const torch::Tensor& x);

    // Packed copies of the q, k and v projections (one product) and of
    // out_proj, in their weights' type; empty until packed and where packing
    // is not offered.
    kernels::PackedLinear packed_projections_;
    kernels::PackedLinear packed_out_;
};
TORCH_MODULE(WavLMAttention);

} // namespace timbre::wavlm
