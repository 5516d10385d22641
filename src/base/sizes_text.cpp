/*
 * Builds the text left to right, putting the separator before each size but the first.
 */
#include "base/sizes_text.h"

namespace timbre {

std::string sizes_text(c10::IntArrayRef sizes) {
    std::string text = "[";
    for (size_t i = 0; i < sizes.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(sizes[i]);
    }
    return text + "]";
}

} // namespace timbre
