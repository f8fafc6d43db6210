#include "growth/training_columns.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quelm {

namespace {

// Maps a double onto an unsigned key whose integer order is the value's
// numeric order, with every NaN mapped above +inf.
std::uint64_t SortKey(double value) {
    if (value != value) return ~std::uint64_t{0};
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

}  // namespace

TrainingColumns::TrainingColumns(const FeatureMatrix& X)
    : n_rows_(X.size()), n_features_(X.empty() ? 0 : X.front().size()) {
    order_.resize(n_rows_ * n_features_);
    sorted_values_.resize(n_rows_ * n_features_);
    rank_.resize(n_rows_ * n_features_);
    std::vector<std::pair<std::uint64_t, std::int32_t>> keyed(n_rows_);
    for (std::size_t f = 0; f < n_features_; ++f) {
        for (std::size_t r = 0; r < n_rows_; ++r) keyed[r] = {SortKey(X[r][f]), static_cast<std::int32_t>(r)};
        std::sort(keyed.begin(), keyed.end());
        std::int32_t* out = &order_[f * n_rows_];
        double* sorted = &sorted_values_[f * n_rows_];
        std::int32_t* rank = &rank_[f * n_rows_];
        for (std::size_t k = 0; k < n_rows_; ++k) {
            const std::int32_t row = keyed[k].second;
            out[k] = row;
            sorted[k] = X[static_cast<std::size_t>(row)][f];
            rank[row] = static_cast<std::int32_t>(k);
        }
    }
}

}  // namespace quelm
