/*
 * Turns Python arguments into C++ values through the buffer protocol. Feature rows are viewed in
 * place, while labels, weights and targets are copied into vectors that no longer depend on the
 * Python object. Each reader checks the element format and dimensions before it uses the data, and
 * reports a mismatch with its own message. All of it calls the Python API, so the interpreter lock
 * must be held.
 */
#include "sklearn_bindings/arrays.h"

#include <cstring>
#include <limits>
#include <string>

namespace py = pybind11;

namespace quelm::sklearn_bindings {

namespace {

py::buffer_info RequestBuffer(py::handle object, const char* message) {
    // Tested first so that an object without a buffer gets the caller's message; request() can
    // still throw when the exporter refuses.
    if (!PyObject_CheckBuffer(object.ptr())) throw py::type_error(message);
    return py::reinterpret_borrow<py::buffer>(object).request();
}

}  // namespace

InputRows ReadRows(py::handle X) {
    const char* const kNotRows = "X must be a 2-D numpy array of float64 or float32.";
    // The matrix points into the buffer's memory, so the two travel together: destroying the
    // buffer_info releases the buffer.
    InputRows rows{RequestBuffer(X, kNotRows), DenseMatrix()};
    const py::buffer_info& info = rows.buffer;
    switch (ReadRowBuffer(info.ptr, info.format.c_str(), info.itemsize, static_cast<int>(info.ndim), info.shape.data(),
                          info.strides.data(), &rows.matrix)) {
        case RowBufferFault::kNotFloatRows:
            throw py::type_error(kNotRows);
        case RowBufferFault::kPartialStrides:
            throw py::value_error("X must have strides that are whole elements.");
        case RowBufferFault::kNone:
            break;
    }
    return rows;
}

LabelVector ReadLabels(py::handle y) {
    const char* const kNotLabels = "y must be a 1-D numpy array of int32.";
    const py::buffer_info info = RequestBuffer(y, kNotLabels);
    const char code = NativeFormatCode(info.format.c_str());
    // A 4-byte integer may be reported as 'l' where long has 4 bytes; the itemsize test refuses
    // 'l' where it has 8.
    if (info.ndim != 1 || info.itemsize != 4 || !(code == 'i' || code == 'l')) throw py::type_error(kNotLabels);
    LabelVector labels(static_cast<std::size_t>(info.shape[0]));
    const auto* base = static_cast<const char*>(info.ptr);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The stride counts bytes and may be negative, hence the signed index: at stride -4,
        // element 2 lies 8 bytes before base. memcpy also copes with unaligned data.
        std::memcpy(&labels[i], base + static_cast<py::ssize_t>(i) * info.strides[0], sizeof(std::int32_t));
    }
    return labels;
}

namespace {

// A 1-D float64 array's values; throws TypeError `message` for anything else.
std::vector<double> ReadDoubles(py::handle array, const char* message) {
    const py::buffer_info info = RequestBuffer(array, message);
    if (info.ndim != 1 || info.itemsize != 8 || NativeFormatCode(info.format.c_str()) != 'd') {
        throw py::type_error(message);
    }
    std::vector<double> values(static_cast<std::size_t>(info.shape[0]));
    const auto* base = static_cast<const char*>(info.ptr);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::memcpy(&values[i], base + static_cast<py::ssize_t>(i) * info.strides[0], sizeof(double));
    }
    return values;
}

}  // namespace

std::optional<std::vector<double>> ReadWeights(py::handle sample_weight) {
    if (sample_weight.is_none()) return std::nullopt;
    return ReadDoubles(sample_weight, "sample_weight must be None or a 1-D numpy array of float64.");
}

std::vector<double> ReadTargets(py::handle y) {
    return ReadDoubles(y, "y must be a 1-D numpy array of float64 for a regression growth.");
}

bool HoldsDoubles(py::handle y) {
    if (!PyObject_CheckBuffer(y.ptr())) return false;
    const py::buffer_info info = py::reinterpret_borrow<py::buffer>(y).request();
    // Dimensions are not looked at, so a 2-D float64 buffer also gives true.
    return info.itemsize == 8 && NativeFormatCode(info.format.c_str()) == 'd';
}

std::int64_t SaturatedInt64(const py::int_& value) {
    int overflow = 0;
    const long long converted = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    // -1 is a valid value as well as the error result, so only a pending Python error makes it a
    // failure.
    if (converted == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(converted);
}

}  // namespace quelm::sklearn_bindings
