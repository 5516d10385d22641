// Small TorchScript modules written by the tests themselves.
#pragma once

#include <string>

#include <torch/script.h>

#include "support/test_support.h"

namespace timbre::test {

// A module whose methods are the given TorchScript source.
inline torch::jit::Module script_module(const std::string& source) {
    torch::jit::Module module("Fixture");
    module.define(source);
    return module;
}

// Saves `module` as dir/name and returns the path.
inline std::string save_module(const torch::jit::Module& module, const TempDir& dir, const std::string& name) {
    const std::string path = dir.path(name);
    module.save(path);
    return path;
}

// Saves a module whose only method is forward(self, x) returning `expression`.
inline std::string save_forward(const TempDir& dir, const std::string& name, const std::string& expression) {
    return save_module(script_module("def forward(self, x):\n    return " + expression + "\n"), dir, name);
}

// A module holding a submodule fc with weight [2, 3] and bias [2].
inline torch::jit::Module linear_module() {
    torch::jit::Module fc("Linear");
    fc.register_parameter("weight", torch::arange(6, torch::kFloat32).reshape({2, 3}), false);
    fc.register_parameter("bias", torch::tensor({0.5f, -0.5f}), false);
    torch::jit::Module root("Net");
    root.register_module("fc", fc);
    root.define("def forward(self, x):\n    return torch.linear(x, self.fc.weight, self.fc.bias)\n");
    return root;
}

} // namespace timbre::test
