#pragma once
// Training and prediction data as the native core receives it.
#include <cstddef>
#include <cstdint>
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

    double at(std::size_t i, std::size_t f) const {
        const std::ptrdiff_t k =
            static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(f) * column_stride;
        return is_float32 ? static_cast<double>(static_cast<const float*>(data)[k])
                          : static_cast<const double*>(data)[k];
    }
};

}  // namespace quelm
