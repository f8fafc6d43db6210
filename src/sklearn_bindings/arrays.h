#pragma once
// Input arrays read from their buffers, and results handed to numpy without
// a copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/data.h"

namespace quelm::sklearn_bindings {

// A 2-D float64 or float32 array viewed in place; the buffer stays held (and
// its exporter alive) as long as this object lives. Any strides are read.
struct InputRows {
    pybind11::buffer_info buffer;
    DenseMatrix matrix;
};

// Throws TypeError for anything but a 2-D float64/float32 buffer.
InputRows ReadRows(pybind11::handle X);
// Copies a 1-D int32 buffer; TypeError for anything else.
LabelVector ReadLabels(pybind11::handle y);
// Copies a 1-D float64 buffer of sample weights, or none for None;
// TypeError for anything else.
std::optional<std::vector<double>> ReadWeights(pybind11::handle sample_weight);
// A regression growth's y: a 1-D float64 array; TypeError otherwise.
std::vector<double> ReadTargets(pybind11::handle y);
// Whether y is a buffer of native float64 values (a regression's targets),
// whatever object holds it: an array, a memory map, a memoryview.
bool HoldsDoubles(pybind11::handle y);

// A Python int as an int64, saturated at either end: a count too large for
// 64 bits reaches the core's checks as the largest int64, not a TypeError.
std::int64_t SaturatedInt64(const pybind11::int_& value);

// A numpy array of `shape` owning `values`.
template <typename T>
pybind11::array_t<T> ToArray(std::vector<T>&& values, std::vector<pybind11::ssize_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    pybind11::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return pybind11::array_t<T>(shape, owned->data(), owner);
}

}  // namespace quelm::sklearn_bindings
