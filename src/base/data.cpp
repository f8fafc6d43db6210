/*
 * Describes a caller's two-dimensional float buffer as a DenseMatrix over the same memory, copying
 * no elements. The format string is first reduced to a single type character, which must agree
 * with the item size.
 */
#include "base/data.h"

namespace quelm {

char NativeFormatCode(const char* format) {
    if (format == nullptr) return 'B';
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    // Testing format[0] first keeps format[1] from being read past the terminator. "<d" yields
    // 'd'; ">d" keeps its prefix and yields '\0'.
    if (format[0] == '\0' || format[1] != '\0') return '\0';
    return format[0];
}

RowBufferFault ReadRowBuffer(const void* data, const char* format, std::ptrdiff_t itemsize, int ndim,
                             const std::ptrdiff_t* shape, const std::ptrdiff_t* strides, DenseMatrix* out) {
    const char code = NativeFormatCode(format);
    const bool is_double = code == 'd' && itemsize == 8;
    const bool is_float = code == 'f' && itemsize == 4;
    if (ndim != 2 || shape == nullptr || strides == nullptr || !(is_double || is_float)) {
        return RowBufferFault::kNotFloatRows;
    }
    // itemsize is 4 or 8 here, so neither remainder divides by zero.
    if (strides[0] % itemsize != 0 || strides[1] % itemsize != 0) return RowBufferFault::kPartialStrides;
    DenseMatrix matrix;
    matrix.data = data;
    matrix.is_float32 = is_float;
    matrix.n_rows = static_cast<std::size_t>(shape[0]);
    matrix.n_features = static_cast<std::size_t>(shape[1]);
    // With 8-byte items, a 24-byte stride becomes 3.
    matrix.row_stride = strides[0] / itemsize;
    matrix.column_stride = strides[1] / itemsize;
    *out = matrix;
    return RowBufferFault::kNone;
}

}  // namespace quelm
