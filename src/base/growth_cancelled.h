#pragma once
#include <exception>

namespace quelm {

// Thrown by a growth whose cancel flag was raised; the caller that raised it
// discards the half-grown tree.
struct GrowthCancelled : std::exception {
    const char* what() const noexcept override { return "The tree growth was cancelled."; }
};

}  // namespace quelm
