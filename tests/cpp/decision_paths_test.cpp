// The nodes each row passes through, as the estimators' decision_path reads
// them: tree after tree, root to leaf, on both walks (few rows are walked
// with checks, many flattened) and for several thread counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "estimators/forest_model_ops.h"
#include "prediction/prediction_sizes.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::ExpectThrowExactly;
using testing_support::RowMajor;

// Two features, two classes. Tree 0 numbers its nodes out of walk order (the
// root's left child is node 2, its right child node 1, which splits again
// into 3 and 4); tree 1 is a lone leaf.
ForestModel TwoTrees() {
    ForestModel model;
    model.n_features = 2;
    model.n_classes = 2;
    TreeRecord split;
    split.n_classes = 2;
    split.left_child = {2, 3, -1, -1, -1};
    split.right_child = {1, 4, -1, -1, -1};
    split.feature = {0, 1, -1, -1, -1};
    split.threshold = {1.0, 0.5, 0.0, 0.0, 0.0};
    split.counts = {3, 3, 1, 3, 2, 0, 1, 1, 0, 2};
    model.trees = {split, testing_support::LoneLeafRecord({2, 2})};
    return model;
}

struct PathCase {
    std::vector<double> row;
    std::vector<std::int64_t> columns;  // tree 1's root is column 5
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const PathCase kCases[] = {
    {{0.0, 9.0}, {0, 2, 5}},     // left at the root: a leaf at depth 1
    {{2.0, 0.5}, {0, 1, 3, 5}},  // right, then a value equal to the threshold goes left
    {{kNaN, kNaN}, {0, 1, 4, 5}},  // missing values go right at every test
    {{1.0, -3.0}, {0, 2, 5}},
};

TEST(DecisionPaths, EachRowHoldsEveryTreesPathFromRootToLeaf) {
    const ForestModel model = TwoTrees();
    // One round of the cases is walked with checks; enough rounds to pass
    // the flattening switch take the flattened walk.
    for (const std::size_t rounds : {std::size_t{1}, kFlattenFrom / 4 + 1}) {
        std::vector<double> values;
        std::vector<std::int64_t> row_starts = {0};
        std::vector<std::int64_t> columns;
        for (std::size_t r = 0; r < rounds; ++r) {
            for (const PathCase& c : kCases) {
                values.insert(values.end(), c.row.begin(), c.row.end());
                columns.insert(columns.end(), c.columns.begin(), c.columns.end());
                row_starts.push_back(static_cast<std::int64_t>(columns.size()));
            }
        }
        const std::size_t n_rows = row_starts.size() - 1;
        for (const std::int32_t threads : {1, 2, 5}) {
            const std::string name = std::to_string(n_rows) + " rows, " + std::to_string(threads) + " threads";
            const DecisionPaths paths = DecisionPathsOf(model, RowMajor(values, n_rows, 2), threads);
            EXPECT_EQ(paths.tree_starts, (std::vector<std::int64_t>{0, 5, 6})) << name;
            EXPECT_EQ(paths.row_starts, row_starts) << name;
            EXPECT_EQ(paths.columns, columns) << name;
        }
    }
}

TEST(DecisionPaths, RowsOfAnotherWidthAreRefused) {
    const std::vector<double> values(6, 0.0);
    ExpectThrowExactly<std::invalid_argument>([&] { DecisionPathsOf(TwoTrees(), RowMajor(values, 2, 3), 1); },
                                              "X must have as many columns as the forest has features.");
}

}  // namespace
}  // namespace quelm
