/*
 * Multiplies rows by a weight that is reordered once into a layout oneDNN picks. onednn_pack does
 * the reorder and onednn_product runs on the result, making a primitive for each new pair of row
 * count and activation and keeping it for later calls. That cache is the only member a product
 * changes, and a mutex guards it. Without TIMBRE_SYSTEM_ONEDNN the same functions report false,
 * return null or throw.
 */
#include "kernels/onednn_matmul.h"

#include <torch/torch.h>

#ifdef TIMBRE_SYSTEM_ONEDNN
#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#endif

namespace timbre::kernels {

#ifdef TIMBRE_SYSTEM_ONEDNN
namespace {

using dnnl::memory;
using Dims = memory::dims;

// Rows that the weight's layout is chosen for: a 10 s piece of frames.
constexpr int64_t kLayoutRows = 500;
// Products kept per weight, one per row count and activation.
constexpr size_t kKeptProducts = 8;

// One engine for the whole process: the packed weights, the wrapped tensors and the primitives
// must share it to be used together.
dnnl::engine& cpu_engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::primitive_attr attributes(bool gelu) {
    dnnl::primitive_attr attr;
    if (gelu) {
        dnnl::post_ops ops;
        // The scale of 1 leaves the values as they are, and the erf form reads neither of the two
        // zeros.
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
        attr.set_post_ops(ops);
    }
    return attr;
}

} // namespace

class OnednnPackedWeight {
public:
    // The initialisers must come first, since primitive_desc below reads the sizes, the type and
    // whether there is a bias.
    OnednnPackedWeight(const torch::Tensor& weight, const torch::Tensor& bias)
        : in_(weight.size(1)), out_(weight.size(0)),
          type_(weight.scalar_type() == torch::kBFloat16 ? memory::data_type::bf16 : memory::data_type::f32),
          bias_(bias.defined() ? bias.contiguous() : bias) {
        // Our [out, in] rows are the product's [in, out] weight read column-wise.
        const memory::desc plain({in_, out_}, type_, memory::format_tag::ba);
        // The weight is described with format any, so oneDNN answers with the layout it prefers
        // for 500 rows; that answer becomes the layout of the stored copy.
        const auto pd = primitive_desc(kLayoutRows, false, any_weight());
        packed_desc_ = pd.weights_desc();
        packed_ = memory(packed_desc_, cpu_engine());
        dnnl::stream stream(cpu_engine());
        // source_memory only wraps this tensor's pointer, so the tensor must live until the wait
        // below has returned.
        const torch::Tensor source = weight.contiguous();
        memory source_memory(plain, cpu_engine(), source.data_ptr());
        dnnl::reorder(source_memory, packed_).execute(stream, source_memory, packed_);
        stream.wait();
    }

    // Rows must be contiguous, because src describes them as dense row-major memory. The method is
    // const and makes its own stream and output, so calls share only the packed weight, the bias
    // and the cache.
    torch::Tensor product(const torch::Tensor& rows, bool gelu) const {
        const int64_t count = rows.size(0);
        const torch::Tensor out = torch::empty({count, out_}, rows.options());
        const memory::desc src({count, in_}, type_, memory::format_tag::ab);
        const memory::desc dst({count, out_}, type_, memory::format_tag::ab);
        const std::shared_ptr<const dnnl::matmul> chosen = product_for(count, gelu);
        dnnl::stream stream(cpu_engine());
        memory src_memory(src, cpu_engine(), rows.data_ptr());
        memory dst_memory(dst, cpu_engine(), out.data_ptr());
        memory weight_memory = packed_; // a handle of the same memory
        std::unordered_map<int, memory> args{
            {DNNL_ARG_SRC, src_memory}, {DNNL_ARG_WEIGHTS, weight_memory}, {DNNL_ARG_DST, dst_memory}};
        if (bias_.defined()) {
            // The bias is described as one row, [1, out], which oneDNN broadcasts over the count
            // rows.
            args.emplace(DNNL_ARG_BIAS, memory(bias_desc(), cpu_engine(), bias_.data_ptr()));
        }
        chosen->execute(stream, args);
        stream.wait();
        return out;
    }

private:
    memory::desc any_weight() const { return memory::desc({in_, out_}, type_, memory::format_tag::any); }
    memory::desc bias_desc() const { return memory::desc({1, out_}, memory::data_type::f32, memory::format_tag::ab); }

    dnnl::matmul::primitive_desc primitive_desc(int64_t count, bool gelu, const memory::desc& weight) const {
        const memory::desc src({count, in_}, type_, memory::format_tag::ab);
        const memory::desc dst({count, out_}, type_, memory::format_tag::ab);
        const dnnl::matmul::desc desc =
            bias_.defined() ? dnnl::matmul::desc(src, weight, bias_desc(), dst) : dnnl::matmul::desc(src, weight, dst);
        return dnnl::matmul::primitive_desc(desc, attributes(gelu), cpu_engine());
    }

    // The lock covers lookup and creation, not execution. The returned shared_ptr keeps a
    // primitive alive while it runs, even if another call clears the map meanwhile.
    std::shared_ptr<const dnnl::matmul> product_for(int64_t count, bool gelu) const {
        const std::lock_guard<std::mutex> lock(products_mutex_);
        const auto key = std::make_pair(count, gelu);
        if (const auto found = products_.find(key); found != products_.end()) {
            return found->second;
        }
        // A full map is emptied rather than trimmed: a ninth distinct pair drops the eight kept
        // ones and leaves itself as the only entry.
        if (products_.size() >= kKeptProducts) {
            products_.clear();
        }
        // Any row count takes the packed layout (the reference product reads
        // every layout, the fast ones this one).
        auto made = std::make_shared<const dnnl::matmul>(primitive_desc(count, gelu, packed_desc_));
        products_.emplace(key, made);
        return made;
    }

    int64_t in_;
    int64_t out_;
    memory::data_type type_; // of the weight, the rows and the result
    torch::Tensor bias_;
    memory::desc packed_desc_;
    memory packed_;
    mutable std::mutex products_mutex_;
    mutable std::map<std::pair<int64_t, bool>, std::shared_ptr<const dnnl::matmul>> products_;
};

bool onednn_matmul_available() { return true; }

std::shared_ptr<const OnednnPackedWeight> onednn_pack(const torch::Tensor& weight, const torch::Tensor& bias) {
    // bias_desc always declares f32, so a bias of another type is converted here, whatever the
    // weight's type.
    return std::make_shared<const OnednnPackedWeight>(weight, bias.defined() ? bias.to(torch::kFloat) : bias);
}

torch::Tensor onednn_product(const OnednnPackedWeight& packed, const torch::Tensor& rows, bool gelu) {
    return packed.product(rows, gelu);
}

#else

// An empty type completes the declaration, so that callers compile unchanged in this build.
class OnednnPackedWeight {};

bool onednn_matmul_available() { return false; }

std::shared_ptr<const OnednnPackedWeight> onednn_pack(const torch::Tensor&, const torch::Tensor&) { return nullptr; }

torch::Tensor onednn_product(const OnednnPackedWeight&, const torch::Tensor&, bool) {
    TORCH_CHECK(false, "this build has no oneDNN of its own");
}

#endif

} // namespace timbre::kernels
