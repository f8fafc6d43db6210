#pragma once
// Training rows rearranged once per training for the split search: per
// feature, the values in ascending order and each row's rank in that order
// (twelve bytes a value). A forest shares one of these among all its trees.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/data.h"

namespace quelm {

class TrainingColumns {
public:
    // Reads the first n_features values of every row of X (each row must be
    // at least that long).
    explicit TrainingColumns(const FeatureMatrix& X);
    // The same from a dense array read in place, on up to n_threads threads
    // (the calling one included), each arranging whole features: the result
    // is the same for every thread count. A raised `cancel` flag, looked at
    // every few thousand rows of every step, ends the arranging with
    // GrowthCancelled once every thread has stopped.
    explicit TrainingColumns(const DenseMatrix& X, std::int32_t n_threads = 1,
                             const std::atomic<bool>* cancel = nullptr);

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_features() const { return n_features_; }
    // The feature's values in ascending order, NaN after every number.
    const double* sorted_values(std::size_t feature) const { return &sorted_values_[feature * n_rows_]; }
    // Each row's position in that order, so sorted_values(f)[rank(f)[row]]
    // is the row's value; rows of equal values take their positions in no
    // particular order, but every row its own.
    const std::int32_t* rank(std::size_t feature) const { return &rank_[feature * n_rows_]; }

private:
    std::size_t n_rows_;
    std::size_t n_features_;
    // Left uninitialised until each feature is written, so that the pages
    // of a large input are first touched by the (cancellable) arranging.
    std::unique_ptr<double[]> sorted_values_;
    std::unique_ptr<std::int32_t[]> rank_;
};

}  // namespace quelm
