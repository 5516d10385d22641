// Typed, checked access to a ModuleList entry: the list's own index check,
// then a class check, so a wrong entry is an error rather than a null deref.
#pragma once

#include <c10/util/Exception.h>
#include <torch/nn/modules/container/modulelist.h>

#include <cstddef>

namespace timbre::freevc {

template <typename ModuleImpl>
ModuleImpl& list_entry(const torch::nn::ModuleList& list, size_t index) {
    auto* entry = list->ptr(index)->as<ModuleImpl>();
    TORCH_CHECK(entry != nullptr, "Module list entry ", index, " has an unexpected class");
    return *entry;
}

} // namespace timbre::freevc
