// Batch prediction at the sizes that change its path: one row, just below and
// at the flattening switch, at and across block boundaries; for a single tree
// and for a forest, with rows too short for some walks and with broken trees,
// and for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/growth_cancelled.h"
#include "estimators/forest_model_ops.h"
#include "forest/bootstrap.h"
#include "prediction/forest_prediction.h"
#include "prediction/prediction_sizes.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::ExpectThrowExactly;
using testing_support::MakeInner;
using testing_support::MakeLeaf;

// The last size is two whole blocks and a rest of kFlattenFrom + 3 rows, so full and partial
// blocks meet in one call.
const std::vector<std::size_t> kSizes = {1,
                                         kFlattenFrom - 1,
                                         kFlattenFrom,
                                         kPredictionBlock,
                                         kPredictionBlock + 1,
                                         2 * kPredictionBlock + kFlattenFrom + 3};
// Eight threads are more than there are rows in the smallest batch, so some of them can have
// nothing to do.
const std::vector<std::int32_t> kThreads = {1, 2, 3, 8};

// Rows of four features, a few of them NaN, values on a coarse grid so that
// many of them equal a threshold.
FeatureMatrix RandomRows(std::uint32_t seed, std::size_t n) {
    // std::mt19937 gives the same numbers for a seed on every platform. Tests rely on this when
    // they call again with the same seed to get the same rows.
    std::mt19937 rng(seed);
    FeatureMatrix rows(n, std::vector<double>(4));
    for (auto& row : rows) {
        // About one value in 97 is NaN; the others run from 0 to 9.75 in steps of 0.25, which a
        // double holds exactly. No value is negative, which the broken-tree cases depend on.
        for (auto& v : row) v = rng() % 97 == 0 ? std::numeric_limits<double>::quiet_NaN() : (rng() % 40) / 4.0;
    }
    return rows;
}

// A forest of 7 trees grown on 300 random rows with three labels.
const RandomForestClassifier& GrownForest() {
    // Grown once, on the first call, and then shared by the tests. They get it by const reference,
    // and those that change trees work on copies.
    static const RandomForestClassifier forest = [] {
        FeatureMatrix X = RandomRows(11, 300);
        LabelVector y;
        std::mt19937 rng(12);
        // The label is 0 or 1 for row[0] > 5.0 plus a random 0 or 1, so it lies in 0..2. For
        // example 7.25 with an odd draw gives 2, and a NaN counts as not above 5.0.
        for (const auto& row : X) y.push_back(static_cast<std::int32_t>((row[0] > 5.0) + rng() % 2));
        TreeParams params;
        // Each split may look at two of the four features, so the trees differ in what they test.
        params.max_features = WidenMaxFeatures(2);
        RandomForestClassifier grown(7, params, 2, -1);
        grown.BuildForest(X, y);
        return grown;
    }();
    return forest;
}

// What every path must give: each row walked with checks through each tree.
std::vector<std::int32_t> CheckedLeaves(const std::vector<TreeRecord>& trees, const FeatureMatrix& rows) {
    std::vector<std::int32_t> leaves;
    for (const auto& row : rows) {
        // The result is laid out row by row with one leaf per tree: the leaf of row i in tree t is
        // at i * trees.size() + t. The row's length is passed so that the walk can refuse a row
        // that is too short.
        for (const TreeRecord& tree : trees) leaves.push_back(FindLeaf(tree, row.data(), row.size()));
    }
    return leaves;
}

// Class c's share of node k: its class weights (its counts, in a tree grown
// without weights) divided by their sum, a sum of 0 taken as 1.
double Share(const TreeRecord& tree, std::size_t k, std::size_t c) {
    const auto nc = static_cast<std::size_t>(tree.n_classes);
    const auto value = [&](std::size_t j) {
        // A weighted tree is read through its class weights alone; the counts stay in the record
        // but do not enter the shares.
        return tree.weighted() ? tree.class_weights[k * nc + j] : static_cast<double>(tree.counts[k * nc + j]);
    };
    // The sum runs from class 0 upwards. Results are compared bit for bit, and another order of
    // addition could round differently.
    double total = 0.0;
    for (std::size_t j = 0; j < nc; ++j) total += value(j);
    // Dividing by 1 for a zero sum avoids NaN from 0 / 0: weights {0, 0, 0} give shares of 0, and
    // {1, -1, 0} gives 1, -1 and 0.
    return value(c) / (total == 0.0 ? 1.0 : total);
}

// The reference for summed shares, one row of n_classes values after another. For each row the
// trees are added in their order in the forest, and this order is part of what is tested:
// floating-point addition is not associative, so code that adds per-thread partial sums could
// differ in the last bits.
std::vector<double> CheckedSums(const std::vector<TreeRecord>& trees, std::size_t n_classes,
                                const FeatureMatrix& rows) {
    std::vector<double> sums(rows.size() * n_classes, 0.0);
    const std::vector<std::int32_t> leaves = CheckedLeaves(trees, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const auto leaf = static_cast<std::size_t>(leaves[i * trees.size() + t]);
            for (std::size_t c = 0; c < n_classes; ++c) sums[i * n_classes + c] += Share(trees[t], leaf, c);
        }
    }
    return sums;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 count as different, and
// a NaN equals a NaN with the same bits.
std::vector<std::uint64_t> BitsOf(const std::vector<double>& values) {
    std::vector<std::uint64_t> bits;
    for (const double v : values) bits.push_back(Bits(v));
    return bits;
}

// Shapes a flat list as n_rows rows of four features, the width RandomRows gives.
DenseMatrix DenseOf(const std::vector<double>& values, std::size_t n_rows) {
    return testing_support::RowMajor(values, n_rows, 4);
}

TEST(PredictionEngine, EveryPathEqualsTheCheckedWalk) {
    const RandomForestClassifier& forest = GrownForest();
    const std::size_t n_classes = static_cast<std::size_t>(forest.n_labels);
    for (const std::size_t n : kSizes) {
        // The size doubles as the seed, so each size has its own rows and a failure can be
        // repeated.
        const FeatureMatrix rows = RandomRows(static_cast<std::uint32_t>(n), n);
        const std::vector<std::int32_t> leaves = CheckedLeaves(forest.trees, rows);
        const std::vector<std::uint64_t> sums = BitsOf(CheckedSums(forest.trees, n_classes, rows));
        std::vector<double> flat;  // the same rows as one dense array, row after row
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
        // The same rows as a column-major array: strides other than a row's length.
        std::vector<double> by_column(flat.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Value f of row i moves from i * 4 + f to f * n + i, so feature 2 of row 5 ends up at
            // 2 * n + 5.
            for (std::size_t f = 0; f < 4; ++f) by_column[f * n + i] = flat[i * 4 + f];
        }
        DenseMatrix column_major = DenseOf(by_column, n);
        // Strides count elements, not bytes: the next row is one element on and the next feature
        // is n elements on. They replace the row-major strides, which would read the wrong cells
        // here.
        column_major.row_stride = 1;
        column_major.column_stride = static_cast<std::ptrdiff_t>(n);

        // A single tree takes its own path through DecisionTree::find_leaves.
        const DecisionTree tree = testing_support::TreeOfRecord(forest.trees[0]);
        std::vector<std::int32_t> tree_leaves;
        // The expected leaves of tree 0 alone, one per row, where the forest's list has one per
        // row and tree.
        for (const auto& row : rows) tree_leaves.push_back(FindLeaf(forest.trees[0], row.data(), row.size()));
        EXPECT_EQ(tree.find_leaves(rows), tree_leaves) << n << " rows";

        for (const std::int32_t threads : kThreads) {
            const std::string name = std::to_string(n) + " rows, " + std::to_string(threads) + " threads";
            // The same leaves must come out of separate row vectors, a dense row-major array and a
            // column-major one, whatever the number of threads.
            EXPECT_EQ(LeafIds(forest.trees, MatrixRows(rows), threads), leaves) << name;
            EXPECT_EQ(LeafIds(forest.trees, DenseRows(DenseOf(flat, n)), threads), leaves) << name;
            EXPECT_EQ(LeafIds(forest.trees, DenseRows(column_major), threads), leaves) << name;
            // Bits are compared, so dividing the rows among threads may not change even the
            // rounding of a sum.
            EXPECT_EQ(BitsOf(SumLeafFractions(forest.trees, n_classes, MatrixRows(rows), threads)), sums) << name;
            EXPECT_EQ(BitsOf(SumLeafFractions(forest.trees, n_classes, DenseRows(column_major), threads)), sums)
                << name;
        }
        // The forest's vote is the arg-max of the same sums, lowest class on ties.
        const LabelVector classes = forest.predict_classes(rows);
        ASSERT_EQ(classes.size(), n);
        // These are sums, not yet divided by the number of trees; only their order within a row
        // matters below.
        const std::vector<double> mean = CheckedSums(forest.trees, n_classes, rows);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            for (std::size_t c = 1; c < n_classes; ++c) {
                // A strict comparison keeps the earlier class when two sums are equal.
                if (mean[i * n_classes + c] > mean[i * n_classes + best]) best = c;
            }
            ASSERT_EQ(classes[i], static_cast<std::int32_t>(best)) << n << " rows, row " << i;
        }
    }
}

TEST(PredictionEngine, ARaisedCancelFlagStopsEveryWalkAndJoinsItsThreads) {
    const RandomForestClassifier& forest = GrownForest();
    const std::size_t n_classes = static_cast<std::size_t>(forest.n_labels);
    const FeatureMatrix rows = RandomRows(3, 5000);
    std::vector<double> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    // Four features, the class count and the forest's trees, with an empty growth record: the
    // three model walks run without one.
    const ForestModel model{4, static_cast<std::int32_t>(n_classes), forest.trees, GrowthRecord{}};
    const DenseMatrix X = DenseOf(flat, rows.size());
    // Wrapping each walk as a function of the flag lets all five go through the same checks. The
    // lambdas refer to rows, model and X, which must outlive the list.
    const std::vector<std::pair<std::string, std::function<void(const std::atomic<bool>*)>>> walks = {
        {"sums", [&](const std::atomic<bool>* c) { SumLeafFractions(forest.trees, n_classes, MatrixRows(rows), 3, c); }},
        {"leaves", [&](const std::atomic<bool>* c) { LeafIds(forest.trees, MatrixRows(rows), 3, c); }},
        {"proba", [&](const std::atomic<bool>* c) { PredictProba(model, X, 3, c); }},
        {"apply", [&](const std::atomic<bool>* c) { ApplyForest(model, X, 3, c); }},
        {"paths", [&](const std::atomic<bool>* c) { DecisionPathsOf(model, X, 3, c); }},
    };
    for (const auto& [name, walk] : walks) {
        // Counted before the walk and again after the exception. The numbers agree only if the
        // worker threads have been joined by the time the exception leaves the call.
        const std::size_t threads_before = testing_support::ProcessThreads();
        // Raised before the walk starts, so the outcome does not depend on how fast the threads
        // run.
        std::atomic<bool> cancel{true};
        ExpectThrowExactly<GrowthCancelled>([&] { walk(&cancel); }, "The tree growth was cancelled.", name);
        EXPECT_EQ(testing_support::ProcessThreads(), threads_before) << name;
        cancel = false;
        // The same call now has to run to its end; an exception here would fail the test.
        walk(&cancel);  // a lowered flag is no obstacle
    }
}

TEST(PredictionEngine, FloatRowsAreWalkedAsTheirDoubleValues) {
    const RandomForestClassifier& forest = GrownForest();
    const std::size_t n = kPredictionBlock + 5;
    const FeatureMatrix rows = RandomRows(3, n);
    std::vector<float> narrow;
    FeatureMatrix widened;
    for (const auto& row : rows) {
        widened.emplace_back();
        for (const double v : row) {
            // Adding 0.1 moves the values off the quarter grid to numbers that a float has to
            // round, so a float and the double it came from usually differ.
            narrow.push_back(static_cast<float>(v + 0.1));
            // The reference rows hold the rounded float as a double, not v + 0.1. Widening is
            // exact, so a walk that compares the float's own value must reach the same leaves.
            widened.back().push_back(static_cast<double>(narrow.back()));
        }
    }
    DenseMatrix matrix;
    // Taken after the loop has finished, because further push_back calls could move the vector's
    // storage and leave this pointer dangling.
    matrix.data = narrow.data();
    // The data pointer does not say which type it points at; this flag has the values read as
    // floats.
    matrix.is_float32 = true;
    matrix.n_rows = n;
    matrix.n_features = 4;
    matrix.row_stride = 4;
    matrix.column_stride = 1;
    for (const std::int32_t threads : {1, 3}) {
        EXPECT_EQ(LeafIds(forest.trees, DenseRows(matrix), threads), CheckedLeaves(forest.trees, widened));
    }
}

// An estimator's rows: an infinity anywhere, in the first or the last row,
// in any block and on any path, and in a column that no tree tests, is
// refused with scikit-learn's words for the rows' dtype; NaN is not, and
// without a message to refuse it with nothing is.
TEST(PredictionEngine, InfinityIsRefusedWhereTheRowsSaySo) {
    const RandomForestClassifier& forest = GrownForest();
    // The two added columns take part in no split, so an infinity there cannot change a walk. It
    // has to be refused all the same, which means looking at more than the features being tested.
    constexpr std::size_t kColumns = 6;  // the trees test the first 4
    ForestModel model;
    model.n_features = kColumns;
    model.n_classes = 3;
    model.trees = forest.trees;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        bool last_row;  // else the first
        std::size_t feature;
        double value;
        // Holds both the expected message and the choice of branch: with nullptr the rows must be
        // walked like those without a message.
        const char* refused;  // nullptr: walked
    };
    // The accepted cases mark the limit of the rule: NaN is not an infinity, and the largest
    // double is still finite.
    const std::vector<Case> cases = {
        {"+inf in the first row", false, 0, kInf, kInfiniteFloat64Rows},
        {"-inf in the last row", true, 3, -kInf, kInfiniteFloat64Rows},
        {"+inf in a column no tree tests", true, 5, kInf, kInfiniteFloat64Rows},
        {"NaN", true, 2, std::numeric_limits<double>::quiet_NaN(), nullptr},
        {"largest finite value", false, 1, std::numeric_limits<double>::max(), nullptr},
    };
    for (const Case& c : cases) {
        for (const std::size_t n : kSizes) {
            std::vector<double> values;
            for (const auto& row : RandomRows(static_cast<std::uint32_t>(n + 5), n)) {
                values.insert(values.end(), row.begin(), row.end());
                // Each row is filled up to six columns with 1.5 and -2.5, both finite, so the
                // value planted below is the only one that can be refused.
                values.insert(values.end(), {1.5, -2.5});
            }
            // The cell is row * 6 + feature. With a single row the first and the last are the
            // same, so "-inf in the last row" lands at index 3.
            values[(c.last_row ? n - 1 : 0) * kColumns + c.feature] = c.value;
            std::vector<float> narrow(values.begin(), values.end());
            DenseMatrix narrow_matrix = testing_support::RowMajor(values, n, kColumns);
            // Only the data pointer and the type flag change. The shape and strides made for the
            // doubles stay valid because strides count elements.
            narrow_matrix.data = narrow.data();
            narrow_matrix.is_float32 = true;
            const DenseMatrix matrix = testing_support::RowMajor(values, n, kColumns);
            for (const std::int32_t threads : {1, 3}) {
                const std::string name = c.name + ", " + std::to_string(n) + " rows, " + std::to_string(threads) +
                                         " threads";
                // Unrefused, every value is walked as a comparison reads it.
                const std::vector<std::int32_t> leaves = LeafIds(forest.trees, DenseRows(matrix), threads);
                // Handing over a message must not alter the walk of acceptable rows, so the leaves
                // have to match those found without one. ApplyForest does the check on its own and
                // gives the same list.
                if (c.refused == nullptr) {
                    EXPECT_EQ(LeafIds(forest.trees, DenseRows(matrix, InfiniteRowsMessage(matrix)), threads), leaves) << name;
                    EXPECT_EQ(ApplyForest(model, matrix, threads), leaves) << name;
                    continue;
                }
                // The thrown text has to be the same for each size and thread count, wherever the
                // infinity sits in the batch.
                ExpectThrowExactly<std::invalid_argument>(
                    [&] { LeafIds(forest.trees, DenseRows(matrix, InfiniteRowsMessage(matrix)), threads); }, c.refused, name);
                ExpectThrowExactly<std::invalid_argument>([&] { PredictProba(model, matrix, threads); },
                                                          c.refused, name);
                ExpectThrowExactly<std::invalid_argument>([&] { ApplyForest(model, matrix, threads); }, c.refused,
                                                          name);
                ExpectThrowExactly<std::invalid_argument>([&] { DecisionPathsOf(model, matrix, threads); },
                                                          c.refused, name);
                // The same values held as floats must be refused with the float32 wording, so the
                // message follows the type of the rows.
                ExpectThrowExactly<std::invalid_argument>([&] { PredictProba(model, narrow_matrix, threads); },
                                                          kInfiniteFloat32Rows, name + ", float32");
            }
        }
    }
}

// Tree 0 splits on feature 0 at 5.0; its right child splits on feature 3.
// A row of one value reaches a leaf when it goes left, and is too short
// when it goes right.
std::vector<TreeRecord> TwoLevelTrees() {
    // For the row {9.0} the walk goes right at 5.0 and arrives at node 2, which asks for feature 3
    // of a row with one value. For {1.0} it ends at leaf 1 after reading feature 0.
    DecisionTree a;
    a.nodes = {MakeInner(-1, false, 0, 5.0, 1, 2, {4, 4}), MakeLeaf(0, true, {3, 1}),
               MakeInner(0, false, 3, 2.5, 3, 4, {1, 3}), MakeLeaf(2, true, {1, 0}), MakeLeaf(2, false, {0, 3})};
    DecisionTree b;
    // The second tree reads only feature 0, so a row of one value is long enough for it. When a
    // batch fails, the first tree is the cause.
    b.nodes = {MakeInner(-1, false, 0, 7.5, 1, 2, {2, 2}), MakeLeaf(0, true, {2, 0}), MakeLeaf(0, false, {0, 2})};
    return {testing_support::RecordOfTree(a, 2), testing_support::RecordOfTree(b, 2)};
}

TEST(PredictionEngine, ShortRows) {
    const char* const kShort = "A row has fewer features than the decision tree tests.";
    const std::vector<TreeRecord> trees = TwoLevelTrees();
    struct Case {
        std::string name;
        double short_value;  // the one value of the short row
        bool fails;
    };
    // 1.0 is below both root thresholds, 5.0 and 7.5, and 9.0 is above both.
    const std::vector<Case> cases = {{"short row goes left", 1.0, false}, {"short row goes right", 9.0, true}};
    for (const Case& c : cases) {
        for (const std::size_t n : kSizes) {
            // The short row is the block's last, so a whole block falls back to
            // the checked walk while the blocks around it stay flat.
            FeatureMatrix rows = RandomRows(static_cast<std::uint32_t>(n + 1), n);
            // The last row of the first block, or of the whole batch when it is smaller: row 0
            // when n is 1, and row kPredictionBlock - 1 when n is kPredictionBlock + 1, with one
            // more row in the next block.
            const std::size_t at = std::min(n, kPredictionBlock) - 1;
            rows[at] = {c.short_value};
            for (const std::int32_t threads : kThreads) {
                const std::string name = c.name + ", " + std::to_string(n) + " rows, " + std::to_string(threads) +
                                         " threads";
                if (c.fails) {
                    // One short row makes the whole call throw, with the same type and text for
                    // any thread count. No partial result comes back.
                    ExpectThrowExactly<std::invalid_argument>(
                        [&] { LeafIds(trees, MatrixRows(rows), threads); }, kShort, name);
                    ExpectThrowExactly<std::invalid_argument>(
                        [&] { SumLeafFractions(trees, 2, MatrixRows(rows), threads); }, kShort, name);
                } else {
                    // Rows of unequal length are accepted as long as each walk finds the features
                    // it asks for.
                    EXPECT_EQ(LeafIds(trees, MatrixRows(rows), threads), CheckedLeaves(trees, rows)) << name;
                }
            }
            // The same rows through one tree without a forest: the first tree, the one whose right
            // side needs feature 3.
            const DecisionTree tree = testing_support::TreeOfRecord(trees[0]);
            if (c.fails) {
                ExpectThrowExactly<std::invalid_argument>([&] { tree.find_leaves(rows); }, kShort, c.name + " (tree)");
            } else {
                std::vector<std::int32_t> expected;
                for (const auto& row : rows) expected.push_back(FindLeaf(trees[0], row.data(), row.size()));
                EXPECT_EQ(tree.find_leaves(rows), expected) << c.name << " (tree), " << n << " rows";
            }
        }
    }
}

TEST(PredictionEngine, BrokenTreesAreReportedOnEveryPath) {
    struct Case {
        std::string name;
        std::vector<Node> nodes;
        std::string message;
    };
    // The root tests feature -1, so the very first step of any row meets the fault.
    Node negative = MakeInner(-1, false, -1, 0.5, 1, 2, {1, 1});
    // The threshold -100.0 lies below every value RandomRows makes, and NaN goes right too, so
    // each row is sent to the right child. That leads straight to id 7 in a tree of two nodes, or
    // round the loop from node 0 to node 1 and back. Even a batch of one row therefore meets the
    // fault.
    const std::vector<Case> cases = {
        {"no nodes", {}, "The decision tree has no nodes."},
        {"child outside", {MakeInner(-1, false, 0, -100.0, 1, 7, {1, 1}), MakeLeaf(0, true, {1, 0})},
         "A node of the decision tree has a child id outside the tree."},
        {"cycle",
         {MakeInner(-1, false, 0, -100.0, 1, 1, {1, 1}), MakeInner(0, true, 1, -100.0, 0, 0, {1, 1})},
         "The child links of the decision tree form a cycle."},
        {"negative feature", {negative, MakeLeaf(0, true, {1, 0}), MakeLeaf(0, false, {0, 1})},
         "A node of the decision tree tests a negative feature index."},
    };
    const RandomForestClassifier& grown = GrownForest();
    for (const Case& c : cases) {
        DecisionTree broken;
        broken.nodes = c.nodes;
        // Without this flag the tree would count as not built, whatever its nodes are.
        broken.is_built = true;
        // The broken tree comes after a sound one, as a forest member would.
        const std::vector<TreeRecord> trees = {grown.trees[0], testing_support::RecordOfTree(broken, 3)};
        for (const std::size_t n : kSizes) {
            const FeatureMatrix rows = RandomRows(static_cast<std::uint32_t>(n + 2), n);
            for (const std::int32_t threads : kThreads) {
                const std::string name = c.name + ", " + std::to_string(n) + " rows, " + std::to_string(threads) +
                                         " threads";
                // The sound tree in front must not hide the fault behind it, nor may the size of
                // the batch or the number of threads change which message is given.
                ExpectThrowExactly<std::invalid_argument>([&] { LeafIds(trees, MatrixRows(rows), threads); },
                                                          c.message, name);
                ExpectThrowExactly<std::invalid_argument>(
                    [&] { SumLeafFractions(trees, 3, MatrixRows(rows), threads); }, c.message, name);
            }
            // The broken tree alone, through the single-tree path, has to give the same message as
            // it does inside a forest.
            ExpectThrowExactly<std::invalid_argument>([&] { broken.find_leaves(rows); }, c.message,
                                                      c.name + " (tree), " + std::to_string(n) + " rows");
        }
    }
}

// ---- Trees grown with sample weights: a leaf's shares are its class
// weights over their sum, whichever path the rows take.

// `trees` with seeded class weights in [-0.5, 3), some of them negative.
std::vector<TreeRecord> WithClassWeights(std::vector<TreeRecord> trees, std::uint32_t seed) {
    // The values that std::uniform_real_distribution makes from a seed can differ between standard
    // libraries, so tests work out what they expect from the weights and fix no numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> weight(-0.5, 3.0);
    for (TreeRecord& tree : trees) {
        // One weight for each count, in the same layout: n_classes values for node 0, then those
        // for node 1, and so on.
        std::vector<double> weights(tree.counts.size());
        for (double& w : weights) w = weight(rng);
        // The trees came in by value and get a new array here, so the forest they were copied from
        // keeps its counts-only records.
        tree.class_weights = NodeArray<double>(std::move(weights));
    }
    return trees;
}

TEST(WeightedPrediction, EveryPathSumsTheLeavesClassWeightsOverTheirSum) {
    const RandomForestClassifier& forest = GrownForest();
    const std::size_t n_classes = static_cast<std::size_t>(forest.n_labels);
    // The leaf weights below are rows of three and are written at k * 3, so another class count
    // would put them in the wrong places.
    ASSERT_EQ(n_classes, 3u);
    std::vector<TreeRecord> trees = WithClassWeights(forest.trees, 21);
    // Leaves with weights adding up to 0, to less than 0, and of one class only.
    const double special[][3] = {{1.0, -1.0, 0.0}, {0.0, 0.0, 0.0}, {-1.0, -3.0, 0.0}, {0.0, 2.5, 0.0}};
    // The count runs across all trees, so the four rows go to the first four leaves found. Their
    // shares are {1, -1, 0} for a sum of 0 taken as 1, zeros for no weight at all, {0.25, 0.75, 0}
    // for a sum of -4, and {0, 1, 0}.
    std::size_t n_special = 0;
    for (TreeRecord& tree : trees) {
        for (std::size_t k = 0; k < tree.n_nodes() && n_special < std::size(special); ++k) {
            if (!IsLeaf(tree, k)) continue;
            // Node k's weights begin at k * 3, so those of node 5 are at 15, 16 and 17.
            std::copy(special[n_special], special[n_special] + 3, tree.class_weights.mutable_data() + k * 3);
            ++n_special;
        }
    }
    for (const std::size_t n : kSizes) {
        const FeatureMatrix rows = RandomRows(static_cast<std::uint32_t>(n + 1), n);
        // Worked out after the special leaves are in place, so that they count in the expected
        // sums.
        const std::vector<double> expected = CheckedSums(trees, n_classes, rows);
        // The weighted sums are not the counted ones: the test sees the weights.
        EXPECT_NE(BitsOf(expected), BitsOf(CheckedSums(forest.trees, n_classes, rows))) << n << " rows";
        std::vector<double> flat;
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
        for (const std::int32_t threads : kThreads) {
            const std::string name = std::to_string(n) + " rows, " + std::to_string(threads) + " threads";
            EXPECT_EQ(BitsOf(SumLeafFractions(trees, n_classes, MatrixRows(rows), threads)), BitsOf(expected)) << name;
            EXPECT_EQ(BitsOf(SumLeafFractions(trees, n_classes, DenseRows(DenseOf(flat, n)), threads)),
                      BitsOf(expected))
                << name;
        }
        // The estimators' probabilities are the same sums over the tree count.
        const ForestModel model{4, 3, trees, GrowthRecord{}};
        const std::vector<double> proba = PredictProba(model, DenseOf(flat, n), 2);
        ASSERT_EQ(proba.size(), expected.size());
        for (std::size_t i = 0; i < proba.size(); ++i) {
            // The expected value divides the finished sum once. Dividing each tree's share before
            // adding could round differently and fail the bit comparison.
            ASSERT_EQ(Bits(proba[i]), Bits(expected[i] / static_cast<double>(trees.size()))) << n << " rows, " << i;
        }
    }
}

TEST(WeightedPrediction, ClassWeightsEqualToTheCountsPredictAsTheCountsDo) {
    const RandomForestClassifier& forest = GrownForest();
    const std::size_t n_classes = static_cast<std::size_t>(forest.n_labels);
    std::vector<TreeRecord> trees = forest.trees;
    // A double holds each 32-bit count exactly, so both kinds of tree divide the same numbers and
    // the results can be required to agree to the bit.
    for (TreeRecord& tree : trees) tree.class_weights = NodeArray<double>(std::vector<double>(tree.counts.begin(), tree.counts.end()));
    for (const std::size_t n : kSizes) {
        const FeatureMatrix rows = RandomRows(static_cast<std::uint32_t>(n + 2), n);
        // The reference comes from the trees without weights on one thread; the weighted ones are
        // then run on one thread and on three.
        const std::vector<std::uint64_t> counted = BitsOf(SumLeafFractions(forest.trees, n_classes, MatrixRows(rows), 1));
        for (const std::int32_t threads : {1, 3}) {
            EXPECT_EQ(BitsOf(SumLeafFractions(trees, n_classes, MatrixRows(rows), threads)), counted)
                << n << " rows, " << threads << " threads";
        }
    }
}

TEST(WeightedPrediction, QuelmsForestVotesWithTheClassWeightsOfItsTrees) {
    // quelm's own forest never grows weights, but the walk it shares would
    // give a record's weights, not its counts: here they turn the vote over.
    RandomForestClassifier forest = GrownForest();
    for (TreeRecord& tree : forest.trees) {
        std::vector<double> reversed(tree.counts.size());
        for (std::size_t i = 0; i < reversed.size(); i += 3) {
            // Each node's three counts are written back to front: {5, 2, 0} becomes {0, 2, 5},
            // which moves that leaf's majority from class 0 to class 2.
            for (std::size_t c = 0; c < 3; ++c) reversed[i + c] = static_cast<double>(tree.counts[i + 2 - c]);
        }
        tree.class_weights = NodeArray<double>(std::move(reversed));
    }
    const FeatureMatrix rows = RandomRows(9, kFlattenFrom + 10);
    const std::vector<double> sums = CheckedSums(forest.trees, 3, rows);
    const LabelVector classes = forest.predict_classes(rows);
    std::size_t differ = 0;
    // The votes of the unchanged forest on the same rows, to compare with.
    const LabelVector counted = GrownForest().predict_classes(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t best = 0;
        for (std::size_t c = 1; c < 3; ++c) best = sums[i * 3 + c] > sums[i * 3 + best] ? c : best;
        EXPECT_EQ(classes[i], static_cast<std::int32_t>(best)) << "row " << i;
        differ += classes[i] != counted[i];
    }
    // At least one vote has to change. If the reversed weights made no difference, the check in
    // the loop could pass with the weights ignored.
    EXPECT_GT(differ, 0u);
}

TEST(WeightedPrediction, ForestOperationsCarryAndCompareTheClassWeights) {
    const RandomForestClassifier& forest = GrownForest();
    // The record names Gini, then true, 5 and 300. The last two are the seed and the number of
    // rows with which the out-of-bag test below repeats the samples.
    const ForestModel plain{4, 3, forest.trees, GrowthRecord{ImpurityMeasure::kGini, true, 5, 300}};
    ForestModel weighted = plain;
    weighted.trees = WithClassWeights(forest.trees, 4);
    // The trees have the same splits and counts, so only the class weights can tell the two
    // forests apart.
    EXPECT_FALSE(SameForest(weighted, plain));
    EXPECT_TRUE(SameForest(weighted, weighted));
    ForestModel one_bit = weighted;
    NodeArray<double>& last = one_bit.trees.back().class_weights;
    // Moves the last weight of the last tree to the next double above it; the weights are below 3,
    // so aiming at 10.0 goes up. SameForest must notice this smallest of changes, and the write to
    // the copy must not reach the original.
    last.mutable_data()[last.size() - 1] = std::nextafter(last[last.size() - 1], 10.0);
    EXPECT_FALSE(SameForest(one_bit, weighted));

    // The end of a range is excluded: 0 to 3 takes trees 0, 1 and 2, and 3 to 7 takes the other
    // four.
    const ForestModel head = SubsetForest(weighted, 0, 3), tail = SubsetForest(weighted, 3, 7);
    EXPECT_TRUE(head.trees[1].class_weights == weighted.trees[1].class_weights);
    // Joining the two parts in order must give back the whole forest with its weights unchanged.
    EXPECT_TRUE(SameForest(ConcatForests({&head, &tail}), weighted));
    const ForestModel plain_tail = SubsetForest(plain, 3, 7);
    const char* const kMixed = "The forests to concatenate were grown some with sample weights and some without.";
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&head, &plain_tail}); }, kMixed);
    // The mix is refused in either order, so the check cannot rest on what the first part has.
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&plain_tail, &head}); }, kMixed);
    ForestModel mixed_part = tail;
    // An empty array means a tree without weights. The mix is now inside one part, so looking at
    // the first tree of each part would not find it.
    mixed_part.trees[2].class_weights = NodeArray<double>();
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&head, &mixed_part}); }, kMixed);

    ForestModel unrecorded = weighted;
    unrecorded.growth = GrowthRecord();
    // Putting the record back must leave trees and weights as they were. Mind the order: the rows,
    // 300, come before the 5 here, while the record holds them the other way round.
    EXPECT_TRUE(SameForest(WithGrowthRecord(unrecorded, 0, true, 300, 5, false), weighted));

    // What the estimators' tree_ shows of a node: entries, summed weight, shares.
    for (std::int64_t t = 0; t < 7; ++t) {
        const TreeRecord& tree = weighted.trees[static_cast<std::size_t>(t)];
        const NodeTotals totals = TreeNodeTotals(weighted, t);
        const NodeTotals counted = TreeNodeTotals(plain, t);
        for (std::size_t k = 0; k < tree.n_nodes(); ++k) {
            const double* w = tree.class_weights.data() + 3 * k;
            // The entry count comes from the samples and is not touched by weights, even where a
            // node's weights are negative.
            EXPECT_EQ(totals.n_node_samples[k], NodeSamples(tree, k));
            // The weighted total is the plain sum in class order, and unlike the divisor in Share
            // it is not replaced by 1 when it is 0.
            EXPECT_EQ(Bits(totals.weighted_n_node_samples[k]), Bits(w[0] + w[1] + w[2]));
            // Without weights each sample counts as 1, so the weighted total is the number of
            // samples as a double.
            EXPECT_EQ(Bits(counted.weighted_n_node_samples[k]), Bits(static_cast<double>(NodeSamples(tree, k))));
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(Bits(totals.value[3 * k + c]), Bits(Share(tree, k, c)));
                EXPECT_EQ(Bits(counted.value[3 * k + c]), Bits(Share(plain.trees[static_cast<std::size_t>(t)], k, c)));
            }
        }
    }
    // With seven trees the last valid index is 6.
    EXPECT_THROW(TreeNodeTotals(weighted, 7), std::out_of_range);
}

TEST(WeightedPrediction, OutOfBagVotesAreTheLeavesWeightedShares) {
    // A forest grown on bootstrap samples of 300 rows, given class weights:
    // each row's votes are the mean shares of the trees that left it out.
    const RandomForestClassifier& forest = GrownForest();
    ForestModel model{4, 3, WithClassWeights(forest.trees, 8), GrowthRecord{ImpurityMeasure::kGini, true, 5, 300}};
    // Seed 11 and 300 rows are what GrownForest was grown on, so row i here is training row i.
    const FeatureMatrix rows = RandomRows(11, 300);
    std::vector<double> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    std::vector<double> proba;
    std::vector<std::int64_t> n_oob;
    // Fills the two lists at the end: three shares for each row, and the number of trees that
    // voted on it.
    OobDecision(model, DenseOf(flat, 300), 2, proba, n_oob);
    // Replays the draws from seed 5, the seed in the growth record. One generator runs on through
    // the trees in order; starting a new one for each tree would give all seven the same sample.
    Generator bootstrap(5);
    std::vector<std::int32_t> sample(300);
    std::vector<std::vector<char>> in_bag(7, std::vector<char>(300, 0));
    for (std::size_t t = 0; t < 7; ++t) {
        DrawBootstrapSample(bootstrap, 300, sample);
        // A row drawn more than once is simply marked again, since only whether it was drawn
        // matters.
        for (const std::int32_t row : sample) in_bag[t][static_cast<std::size_t>(row)] = 1;
    }
    std::size_t voted = 0;
    for (std::size_t i = 0; i < 300; ++i) {
        std::vector<double> expected(3, 0.0);
        std::int64_t n = 0;
        for (std::size_t t = 0; t < 7; ++t) {
            // Only trees that did not see the row may vote on it.
            if (in_bag[t][i]) continue;
            const TreeRecord& tree = model.trees[t];
            const auto leaf = static_cast<std::size_t>(FindLeaf(tree, rows[i].data(), 4));
            for (std::size_t c = 0; c < 3; ++c) expected[c] += Share(tree, leaf, c);
            ++n;
        }
        ASSERT_EQ(n_oob[i], n) << "row " << i;
        // A row that is in all seven samples has no votes. Its count of 0 has been checked above,
        // and its shares are left out because there is nothing to divide by.
        for (std::size_t c = 0; c < 3 && n > 0; ++c) {
            EXPECT_EQ(Bits(proba[3 * i + c]), Bits(expected[c] / static_cast<double>(n))) << "row " << i;
        }
        voted += n > 0;
    }
    // A bootstrap sample leaves out a given row with a chance of about 0.37, so most rows should
    // be missed by at least one of seven trees. The bound makes sure that the comparisons in the
    // loop really took place.
    EXPECT_GT(voted, 100u);
}

}  // namespace
}  // namespace quelm
