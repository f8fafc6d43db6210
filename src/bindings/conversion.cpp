#include "bindings/conversion.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace py = pybind11;

namespace quelm::bindings {

namespace {

// Only numpy's own ndarray: a subclass (numpy.matrix) or another buffer
// (a 2-D memoryview) reads differently element by element, and the fast path
// must never accept what the sequence converter refuses.
bool IsPlainNdarray(py::handle src) { return std::strcmp(Py_TYPE(src.ptr())->tp_name, "numpy.ndarray") == 0; }

// The buffer of a plain numpy array of `ndim` dimensions, released on every
// way out; ok() is false for anything else.
class BufferView {
public:
    BufferView(py::handle src, int ndim) {
        if (!IsPlainNdarray(src) || !PyObject_CheckBuffer(src.ptr())) return;
        if (PyObject_GetBuffer(src.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        acquired_ = true;
        ok_ = view_.ndim == ndim && view_.shape != nullptr && view_.strides != nullptr;
    }
    ~BufferView() {
        if (acquired_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool ok() const { return ok_; }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool acquired_ = false;
    bool ok_ = false;
};

// The element type of a native-order buffer format ("d", "=q", "<i", ...),
// or 0 when it is not a plain number this path handles.
char ElementKind(const char* format) {
    if (format == nullptr) return 'B';
    if (*format == '@' || *format == '=' || *format == '<') ++format;  // this is a little-endian machine
    if (format[0] == '\0' || format[1] != '\0') return 0;
    switch (format[0]) {
        case 'd': case 'f':
        case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
        case 'l': case 'L': case 'q': case 'Q': case 'n': case 'N':
            return format[0];
        default:
            return 0;
    }
}

template <typename T>
T ReadElement(const char* base, Py_ssize_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

// Calls visit with a zero of the C++ type of the elements, false for any
// other kind or size.
template <typename Visit>
bool WithElementType(char kind, Py_ssize_t itemsize, Visit&& visit) {
    switch (kind) {
        case 'd': return itemsize == 8 && visit(double{});
        case 'f': return itemsize == 4 && visit(float{});
        case 'b': return itemsize == 1 && visit(std::int8_t{});
        case 'B': return itemsize == 1 && visit(std::uint8_t{});
        case 'h': return itemsize == 2 && visit(std::int16_t{});
        case 'H': return itemsize == 2 && visit(std::uint16_t{});
        case 'i': return itemsize == 4 && visit(std::int32_t{});
        case 'I': return itemsize == 4 && visit(std::uint32_t{});
        case 'l': case 'q': case 'n': return itemsize == 8 && visit(std::int64_t{});
        case 'L': case 'Q': case 'N': return itemsize == 8 && visit(std::uint64_t{});
        default: return false;
    }
}

}  // namespace

bool LoadRowsFromBuffer(py::handle src, FeatureMatrix& out) {
    BufferView buffer(src, 2);
    if (!buffer.ok()) return false;
    const Py_buffer& view = buffer.view();
    const char kind = ElementKind(view.format);
    const Py_ssize_t n_rows = view.shape[0];
    const Py_ssize_t n_cols = view.shape[1];
    const auto* base = static_cast<const char*>(view.buf);
    return WithElementType(kind, view.itemsize, [&](auto zero) {
        using T = decltype(zero);
        FeatureMatrix matrix(static_cast<std::size_t>(n_rows));
        for (Py_ssize_t r = 0; r < n_rows; ++r) {
            std::vector<double>& row = matrix[static_cast<std::size_t>(r)];
            row.resize(static_cast<std::size_t>(n_cols));
            const Py_ssize_t row_offset = r * view.strides[0];
            if (std::is_same_v<T, double> && view.strides[1] == static_cast<Py_ssize_t>(sizeof(double))) {
                if (n_cols > 0) std::memcpy(row.data(), base + row_offset, static_cast<std::size_t>(n_cols) * sizeof(double));
            } else {
                for (Py_ssize_t c = 0; c < n_cols; ++c) {
                    row[static_cast<std::size_t>(c)] =
                        static_cast<double>(ReadElement<T>(base, row_offset + c * view.strides[1]));
                }
            }
        }
        out = std::move(matrix);
        return true;
    });
}

bool LoadLabelsFromBuffer(py::handle src, LabelVector& out) {
    BufferView buffer(src, 1);
    if (!buffer.ok()) return false;
    const Py_buffer& view = buffer.view();
    const char kind = ElementKind(view.format);
    if (kind == 'd' || kind == 'f') return false;  // floats are no labels
    const Py_ssize_t n = view.shape[0];
    const auto* base = static_cast<const char*>(view.buf);
    return WithElementType(kind, view.itemsize, [&](auto zero) {
        using T = decltype(zero);
        LabelVector labels(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const T value = ReadElement<T>(base, i * view.strides[0]);
            if constexpr (std::is_signed_v<T>) {
                if (value < std::numeric_limits<std::int32_t>::min()) return false;
            }
            if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
                !(std::is_signed_v<T> && value < 0)) {
                return false;  // out of range: the sequence converter reports it
            }
            labels[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(value);
        }
        out = std::move(labels);
        return true;
    });
}

}  // namespace quelm::bindings
