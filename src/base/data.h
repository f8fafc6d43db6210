#pragma once
// Training and prediction data as the native core receives it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quelm {

// One row of double feature values per sample; the feature count is the
// length of the first row.
using FeatureMatrix = std::vector<std::vector<double>>;
// One class label per row.
using LabelVector = std::vector<std::int32_t>;

// A dense two-dimensional array of float or double values read in place
// (a numpy array's buffer): value f of row i is element
// i * row_stride + f * column_stride (strides in elements, not bytes).
struct DenseMatrix {
    const void* data = nullptr;
    bool is_float32 = false;
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 0;

    // Copies the value out byte by byte: a buffer need not be aligned to its
    // element type (a memory-mapped array may start at any byte), and the
    // copy compiles to the same single load where it is.
    double at(std::size_t i, std::size_t f) const {
        const std::ptrdiff_t k =
            static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(f) * column_stride;
        const auto* bytes = static_cast<const unsigned char*>(data);
        if (is_float32) {
            float value;
            std::memcpy(&value, bytes + k * static_cast<std::ptrdiff_t>(sizeof value), sizeof value);
            return static_cast<double>(value);
        }
        double value;
        std::memcpy(&value, bytes + k * static_cast<std::ptrdiff_t>(sizeof value), sizeof value);
        return value;
    }
};

// The element type of a buffer format string in this machine's order: its
// one type character after an optional '@', '=' or '<' prefix (this is a
// little-endian machine), 'B' for no format at all (bytes, as the buffer
// protocol has it), and '\0' for any other format.
char NativeFormatCode(const char* format);

// Why a buffer is no DenseMatrix (see ReadRowBuffer).
enum class RowBufferFault {
    kNone,
    kNotFloatRows,    // not 2-D, or its elements are neither float64 nor float32
    kPartialStrides,  // a stride that is not a whole number of elements
};

// A DenseMatrix viewing a buffer's rows in place: `data`, `format`,
// `itemsize`, `ndim`, `shape` and `strides` (in bytes) as the buffer
// protocol describes them. The buffer must be 2-D and hold float64 ("d", 8
// bytes) or float32 ("f", 4 bytes) at strides of whole elements; otherwise
// `*out` is left as it was and the fault is returned (kNotFloatRows is
// checked first), so that each binding raises its own error.
RowBufferFault ReadRowBuffer(const void* data, const char* format, std::ptrdiff_t itemsize, int ndim,
                             const std::ptrdiff_t* shape, const std::ptrdiff_t* strides, DenseMatrix* out);

}  // namespace quelm
