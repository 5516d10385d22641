#include "freevc/tap_convolution.h"

namespace timbre::freevc {

ConvolutionMethod same_length_method(int64_t, int64_t, int64_t) { return ConvolutionMethod::framework; }

ConvolutionMethod transposed_method(int64_t, int64_t, int64_t) { return ConvolutionMethod::taps; }

} // namespace timbre::freevc
