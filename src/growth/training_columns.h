#pragma once
// Training rows rearranged once per training for the split search: per
// feature, the rows in ascending order of their values, those values in the
// same order, and each row's rank in it. A forest shares one of these among
// all its trees.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/data.h"

namespace quelm {

class TrainingColumns {
public:
    // Reads the first n_features values of every row of X (each row must be
    // at least that long).
    explicit TrainingColumns(const FeatureMatrix& X);
    // The same from a dense array read in place.
    explicit TrainingColumns(const DenseMatrix& X);

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_features() const { return n_features_; }
    // Rows in ascending order of the feature's value, NaN after every number;
    // equal values keep no particular order.
    const std::int32_t* order(std::size_t feature) const { return &order_[feature * n_rows_]; }
    // The feature's values in that order: element k is the value of row
    // order(feature)[k], read sequentially when walking the order.
    const double* sorted_values(std::size_t feature) const { return &sorted_values_[feature * n_rows_]; }
    // Each row's position in the feature's order (the inverse of order), so
    // sorted_values(f)[rank(f)[row]] is the row's value.
    const std::int32_t* rank(std::size_t feature) const { return &rank_[feature * n_rows_]; }

private:
    std::size_t n_rows_;
    std::size_t n_features_;
    std::vector<std::int32_t> order_;
    std::vector<double> sorted_values_;
    std::vector<std::int32_t> rank_;
};

}  // namespace quelm
