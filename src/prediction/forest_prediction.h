#pragma once
// Batch prediction for trees kept as records: one engine behind the forest
// classifier's votes and the estimators' probabilities and leaf ids.
//
// Rows go through the trees a block at a time (kPredictionBlock rows): each
// block is packed once as FlatTree reads it, then every tree walks it,
// flattened and unchecked where its structure and the block's rows allow,
// checked otherwise. Blocks are shared among threads, and each row's sums add the
// trees in order, so results are bit-identical for every thread count.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/tree_record.h"

namespace quelm {

// Rows to classify, as the engine reads them.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual std::size_t n_rows() const = 0;
    virtual std::size_t row_length(std::size_t i) const = 0;
    // Writes the first `n_features` values of rows [begin, begin + count)
    // as FlatTree::LeavesOf reads them: value f of row begin + k at
    // packed[FlatTree::PackedIndex(k, f, n_features)], padding zero. Checks
    // the rows as CheckBlock does.
    virtual void Pack(std::size_t begin, std::size_t count, std::size_t n_features,
                      std::vector<double>& packed) const = 0;
    // Row i as row_length(i) doubles, possibly copied into `scratch`.
    virtual const double* Row(std::size_t i, std::vector<double>& scratch) const = 0;
    // Throws std::invalid_argument if rows [begin, begin + count) hold a
    // value these rows may not. Called on each block that is walked without
    // being packed; Pack checks the blocks it packs as it reads them, so that
    // the check costs no pass of its own over the rows.
    virtual void CheckBlock(std::size_t begin, std::size_t count) const {
        (void)begin;
        (void)count;
    }
};

// Rows given as a list of rows, each of its own length.
class MatrixRows : public RowSource {
public:
    explicit MatrixRows(const FeatureMatrix& rows) : rows_(rows) {}
    std::size_t n_rows() const override { return rows_.size(); }
    std::size_t row_length(std::size_t i) const override { return rows_[i].size(); }
    void Pack(std::size_t begin, std::size_t count, std::size_t n_features,
              std::vector<double>& packed) const override;
    const double* Row(std::size_t i, std::vector<double>& scratch) const override;

private:
    const FeatureMatrix& rows_;
};

// Rows of a dense array read in place, every row n_features long. Given an
// `infinity_message`, a value of plus or minus infinity anywhere in a row
// makes the walk throw std::invalid_argument with it; the caller words it.
class DenseRows : public RowSource {
public:
    explicit DenseRows(const DenseMatrix& matrix, const char* infinity_message = nullptr)
        : matrix_(matrix), infinity_message_(infinity_message) {}
    const DenseMatrix& matrix() const { return matrix_; }
    std::size_t n_rows() const override { return matrix_.n_rows; }
    std::size_t row_length(std::size_t) const override { return matrix_.n_features; }
    void Pack(std::size_t begin, std::size_t count, std::size_t n_features,
              std::vector<double>& packed) const override;
    const double* Row(std::size_t i, std::vector<double>& scratch) const override;
    void CheckBlock(std::size_t begin, std::size_t count) const override;

private:
    // Whether rows [begin, begin + count) hold an infinity in a column from
    // first_column on.
    bool InfiniteFrom(std::size_t begin, std::size_t count, std::size_t first_column) const;
    [[noreturn]] void ThrowInfinite() const;
    DenseMatrix matrix_;
    const char* infinity_message_;  // nullptr: infinities are walked
};

// Per row, the sum over the trees (in order) of the reached leaf's class
// shares (NodeFractions): sums[i * n_classes + c]. Throws
// std::invalid_argument for a broken tree, a block of rows that CheckBlock
// refuses, or a row too short for a feature its walk tests (a broken tree
// first, then the first fault in row-block order, then tree order).
// A raised `cancel` flag, looked at before each block of rows, ends the walk
// with GrowthCancelled once every thread has stopped.
std::vector<double> SumLeafFractions(const std::vector<TreeRecord>& trees, std::size_t n_classes,
                                     const RowSource& rows, std::int32_t n_threads,
                                     const std::atomic<bool>* cancel = nullptr);

// The leaf each row reaches in each tree: leaves[i * trees.size() + t].
std::vector<std::int32_t> LeafIds(const std::vector<TreeRecord>& trees, const RowSource& rows,
                                  std::int32_t n_threads, const std::atomic<bool>* cancel = nullptr);

}  // namespace quelm
