#include "bindings/conversion.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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
    const char code = NativeFormatCode(format);
    switch (code) {
        case 'd': case 'f':
        case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
        case 'l': case 'L': case 'q': case 'Q': case 'n': case 'N':
            return code;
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

// A 2-D float64 or float32 array whose strides are whole elements, held for
// reading in place: its values are the doubles the copy would hold.
bool ViewRowsInPlace(py::handle src, ClassifiedRows& out) {
    if (!IsPlainNdarray(src) || !PyObject_CheckBuffer(src.ptr())) return false;
    auto buffer = std::shared_ptr<Py_buffer>(new Py_buffer{}, [](Py_buffer* view) {
        if (view->obj != nullptr) PyBuffer_Release(view);
        delete view;
    });
    if (PyObject_GetBuffer(src.ptr(), buffer.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        buffer->obj = nullptr;
        return false;
    }
    const Py_buffer& view = *buffer;
    DenseMatrix matrix;
    // Anything else goes the copying way, which reports what is wrong.
    if (ReadRowBuffer(view.buf, view.format, view.itemsize, view.ndim, view.shape, view.strides, &matrix) !=
        RowBufferFault::kNone) {
        return false;
    }
    out.dense.emplace(matrix);
    out.buffer = std::move(buffer);
    return true;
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

// A value's own conversion failed with the pending exception: an argument of
// the wrong type, unless the exception asks the program to stop or reports
// exhausted memory, which must reach the caller as itself.
bool RefuseOrPropagate() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
}

// Appends every item of the sequence `src`, in order, to a new vector with
// `append_item`, and moves it into `out`; false for anything that is no
// sequence and as soon as an item is refused. An exception raised by the
// sequence itself while it is read (its __iter__ or __getitem__) is the
// caller's and propagates unchanged, as do the exceptions of
// RefuseOrPropagate.
template <typename T, typename LoadItem>
bool LoadSequence(py::handle src, std::vector<T>& out, LoadItem&& append_item) {
    PyObject* obj = src.ptr();
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) return false;
    // A memoryview of more than one dimension is a sequence whose items
    // cannot be read (NotImplementedError); it is no sequence of rows here.
    if (PyMemoryView_Check(obj) && PyMemoryView_GET_BUFFER(obj)->ndim != 1) return false;
    std::vector<T> items;
    // Only a list or tuple states its length truthfully; any other sequence
    // is read to its end without reserving.
    if (PyList_Check(obj) || PyTuple_Check(obj)) items.reserve(static_cast<std::size_t>(Py_SIZE(obj)));
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
    if (!iterator) return RefuseOrPropagate();
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        const py::object item = py::reinterpret_steal<py::object>(raw);
        if (!append_item(item, items)) return false;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    out = std::move(items);
    return true;
}

// numpy's bool scalar, whose element of a bool array lists as a Python bool.
bool IsNumpyBool(PyObject* obj) {
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Appends `item` converted by `kLoad`.
template <typename T, bool (*kLoad)(py::handle, T&)>
bool AppendConverted(py::handle item, std::vector<T>& items) {
    T value{};
    if (!kLoad(item, value)) return false;
    items.push_back(value);
    return true;
}

}  // namespace

bool LoadInt32(py::handle src, std::int32_t& out) {
    PyObject* obj = src.ptr();
    if (IsNumpyBool(obj)) {  // no __index__, but as much an int as Python's bool
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return RefuseOrPropagate();
        out = truth;
        return true;
    }
    // Only a true integer converts: a float, numpy's floats, Decimal and
    // Fraction have no __index__, and int() would truncate them.
    if (PyFloat_Check(obj) || !PyIndex_Check(obj)) return false;
    const long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) return RefuseOrPropagate();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool LoadReal(py::handle src, double& out) {
    const double value = PyFloat_AsDouble(src.ptr());
    if (value == -1.0 && PyErr_Occurred()) return RefuseOrPropagate();
    out = value;
    return true;
}

bool LoadRows(py::handle src, FeatureMatrix& out) {
    if (LoadRowsFromBuffer(src, out)) return true;
    return LoadSequence(src, out, [](py::handle row, FeatureMatrix& rows) {
        rows.emplace_back();
        return LoadSequence(row, rows.back(), AppendConverted<double, LoadReal>);
    });
}

bool LoadClassifiedRows(py::handle src, ClassifiedRows& out) {
    if (ViewRowsInPlace(src, out)) return true;
    return LoadRows(src, out.copied.matrix);
}

bool LoadLabels(py::handle src, LabelVector& out) {
    if (LoadLabelsFromBuffer(src, out)) return true;
    return LoadSequence(src, out, AppendConverted<std::int32_t, LoadInt32>);
}

bool LoadNodeList(py::handle src, std::vector<NodeView>& out) {
    return LoadSequence(src, out, [](py::handle item, std::vector<NodeView>& views) {
        py::detail::make_caster<NodeView> caster;
        if (!caster.load(item, true)) return false;
        views.push_back(py::detail::cast_op<NodeView&>(caster));
        return true;
    });
}

}  // namespace quelm::bindings
