// The unchecked lane walk against the checked one (FindLeaf): on grown trees
// with rows whose values sit exactly on thresholds, NaN and infinities, for
// row counts around the lane width and the block size; and on hand-made
// trees whose shapes the walk must refuse or treat specially.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "prediction/flat_tree.h"
#include "prediction/prediction_sizes.h"
#include "quelm/decision_tree_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::ExpectThrowExactly;
using testing_support::MakeInner;
using testing_support::MakeLeaf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kFeatures = 6;

FeatureMatrix RandomRows(std::uint32_t seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    FeatureMatrix rows(n, std::vector<double>(kFeatures));
    for (auto& row : rows) {
        for (auto& v : row) v = normal(rng);
    }
    return rows;
}

// A fully grown tree on 600 noisy rows: deep enough that lanes of one group
// reach leaves at very different depths.
const DecisionTree& DeepTree() {
    static const DecisionTree tree = [] {
        const FeatureMatrix X = RandomRows(5, 600);
        LabelVector y;
        std::mt19937 rng(6);
        for (const auto& row : X) y.push_back(static_cast<std::int32_t>((row[0] + row[1] > 0.0) + rng() % 3));
        DecisionTreeClassifier classifier;
        classifier.BuildTree(X, y);
        return classifier.tree;
    }();
    return tree;
}

// Rows that probe every test: random values, each value replaced now and
// then by a threshold of the tree (ties go left), NaN or an infinity.
FeatureMatrix ProbingRows(const DecisionTree& tree, std::uint32_t seed, std::size_t n) {
    std::vector<double> thresholds;
    for (const Node& node : tree.nodes) {
        if (!node.is_leaf) thresholds.push_back(node.threshold);
    }
    FeatureMatrix rows = RandomRows(seed, n);
    std::mt19937 rng(seed + 1);
    for (auto& row : rows) {
        for (auto& v : row) {
            const std::uint32_t pick = rng() % 16;
            if (pick < 6) v = thresholds[rng() % thresholds.size()];
            if (pick == 6) v = kNaN;
            if (pick == 7) v = rng() % 2 == 0 ? kInf : -kInf;
        }
    }
    return rows;
}

std::vector<std::int32_t> LaneLeaves(const FlatTree& flat, const FeatureMatrix& rows) {
    std::vector<const std::vector<double>*> pointers;
    for (const auto& row : rows) pointers.push_back(&row);
    std::vector<double> packed;
    FlatTree::Pack(pointers.data(), rows.size(), kFeatures, packed);
    std::vector<std::int32_t> leaves(rows.size(), -7);
    flat.LeavesOf(packed.data(), rows.size(), kFeatures, leaves.data());
    return leaves;
}

std::vector<std::int32_t> CheckedLeaves(const DecisionTree& tree, const FeatureMatrix& rows) {
    std::vector<std::int32_t> leaves;
    for (const auto& row : rows) leaves.push_back(FindLeaf(WalkRecord(tree), row.data(), row.size()));
    return leaves;
}

TEST(FlatTree, LaneWalkEqualsTheCheckedWalkOnAGrownTree) {
    const DecisionTree& tree = DeepTree();
    const FlatTree flat(WalkRecord(tree));
    ASSERT_TRUE(flat.well_formed());
    const std::size_t lanes = FlatTree::kLanes;
    const std::vector<std::size_t> sizes = {1, lanes - 1, lanes, lanes + 1, 3 * lanes + 5,
                                            kPredictionBlock - 1, kPredictionBlock, kPredictionBlock + 1};
    for (const std::size_t n : sizes) {
        const FeatureMatrix rows = ProbingRows(tree, static_cast<std::uint32_t>(n), n);
        EXPECT_EQ(LaneLeaves(flat, rows), CheckedLeaves(tree, rows)) << n << " rows";
        // find_leaves blocks the rows itself and packs them by features_needed.
        EXPECT_EQ(tree.find_leaves(rows), CheckedLeaves(tree, rows)) << n << " rows";
    }
}

// A record ends a walk at a node with no links, a tree only at a node marked
// as a leaf: an edited inner node whose links both read -1 must fail the
// walk as a missing child, one row or many, and not end it.
TEST(WalkRecord, AnInnerNodeWithoutLinksIsNoLeaf) {
    DecisionTree tree;
    tree.nodes = {MakeInner(-1, false, 0, 0.0, 1, 2, {2, 2}), MakeInner(0, true, 0, -5.0, -1, -1, {1, 1}),
                  MakeLeaf(0, false, {1, 1})};
    tree.is_built = true;
    for (const std::size_t n : {std::size_t{1}, kFlattenFrom + 3}) {
        EXPECT_EQ(tree.find_leaves(FeatureMatrix(n, {1.0})), std::vector<std::int32_t>(n, 2)) << n << " rows";
        ExpectThrowExactly<std::invalid_argument>([&] { tree.find_leaves(FeatureMatrix(n, {-1.0})); },
                                                  "A node of the decision tree has a child id outside the tree.",
                                                  std::to_string(n) + " rows");
    }
}

TEST(FlatTree, ShapesOfHandMadeTrees) {
    struct Case {
        std::string name;
        std::vector<Node> nodes;
        bool well_formed;
        std::size_t features_needed;
    };
    const std::vector<Case> cases = {
        {"lone leaf", {MakeLeaf(-1, false, {2, 1})}, true, 0},
        // Children listed right before left, far from their parent: the walk
        // relays them out side by side and still reports the original ids.
        {"scattered children",
         {MakeInner(-1, false, 4, 0.5, 4, 1, {2, 2}), MakeInner(0, false, 2, -1.0, 3, 2, {1, 1}),
          MakeLeaf(1, false, {0, 1}), MakeLeaf(1, true, {1, 0}), MakeLeaf(0, true, {1, 1})},
         true, 5},
        {"one node the child of two tests",
         {MakeInner(-1, false, 0, 0.0, 1, 2, {2, 2}), MakeInner(0, true, 1, 0.0, 3, 2, {1, 1}),
          MakeLeaf(0, false, {1, 0}), MakeLeaf(1, true, {0, 1})},
         false, 2},
        {"both children the same node",
         {MakeInner(-1, false, 0, 0.0, 1, 1, {2, 2}), MakeLeaf(0, true, {1, 0})}, false, 1},
        {"child before its parent",
         {MakeInner(-1, false, 0, 0.0, 2, 1, {2, 2}), MakeInner(0, false, 1, 0.0, 0, 2, {1, 1}),
          MakeLeaf(0, true, {1, 0})},
         false, 1},
    };
    for (const Case& c : cases) {
        DecisionTree tree;
        tree.nodes = c.nodes;
        tree.is_built = true;
        const FlatTree flat(WalkRecord(tree));
        EXPECT_EQ(flat.well_formed(), c.well_formed) << c.name;
        if (!c.well_formed) {
            // The tree is still classified, by the checked walk.
            const FeatureMatrix rows = RandomRows(9, kFlattenFrom + 3);
            if (c.name != "child before its parent") {
                EXPECT_EQ(tree.find_leaves(rows), CheckedLeaves(tree, rows)) << c.name;
            }
            continue;
        }
        EXPECT_EQ(flat.features_needed(), c.features_needed) << c.name;
        for (const std::size_t n : {std::size_t{1}, FlatTree::kLanes + 3}) {
            const FeatureMatrix rows = ProbingRows(DeepTree(), static_cast<std::uint32_t>(n + 40), n);
            EXPECT_EQ(LaneLeaves(flat, rows), CheckedLeaves(tree, rows)) << c.name << ", " << n << " rows";
        }
    }
}

// A comb: inner node 2i tests feature i <= 0, its left child is a leaf at
// depth i + 1, and the last test has two leaves at depth 5. `samples` are
// the training samples of the six leaves, shallowest first.
DecisionTree Comb(const std::vector<std::int32_t>& samples) {
    DecisionTree tree;
    std::int32_t below = 0;
    for (const std::int32_t n : samples) below += n;
    for (std::int32_t i = 0; i < 5; ++i) {
        const std::int32_t id = 2 * i;
        const std::int32_t parent = i == 0 ? -1 : id - 2;
        tree.nodes.push_back(MakeInner(parent, false, i, 0.0, id + 1, id + 2, {below}));
        tree.nodes.push_back(MakeLeaf(id, true, {samples[static_cast<std::size_t>(i)]}));
        below -= samples[static_cast<std::size_t>(i)];
    }
    tree.nodes.push_back(MakeLeaf(8, false, {samples[5]}));
    tree.is_built = true;
    return tree;
}

TEST(FlatTree, PhasesEndWhereTwoThirdsOfTheSamplesAreAtTheirLeaves) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> samples;
        std::size_t first_steps;
        std::size_t second_steps;
    };
    const std::vector<Case> cases = {
        {"even", {1, 1, 1, 1, 1, 1}, 4, 1},  // 4 of 6 leaves within depth 4, the other 2 one step further
        {"exactly two thirds on the shallowest leaf", {2, 0, 0, 0, 1, 0}, 1, 4},
        {"just short of two thirds by depth 2", {4, 3, 1, 1, 1, 1}, 3, 2},  // 7 of 11, then 8
        // Rows at the leaves that no sample reached take the third phase.
        {"all on the shallowest leaf", {9, 0, 0, 0, 0, 0}, 1, 0},
        {"none past depth 3", {3, 0, 3, 0, 0, 0}, 3, 0},
        {"all on the deepest leaves", {0, 0, 0, 0, 3, 3}, 5, 0},  // every row ends in the first phase
        {"no samples at all", {0, 0, 0, 0, 0, 0}, 0, 0},         // every row walks in the third phase
    };
    for (const Case& c : cases) {
        const DecisionTree tree = Comb(c.samples);
        const FlatTree flat(WalkRecord(tree));
        ASSERT_TRUE(flat.well_formed()) << c.name;
        EXPECT_EQ(flat.first_steps(), c.first_steps) << c.name;
        EXPECT_EQ(flat.second_steps(), c.second_steps) << c.name;
        // Whatever the split between the phases, every row ends at its leaf,
        // across chunk and group boundaries and with partial groups of
        // unfinished rows.
        for (const std::size_t n : {std::size_t{1}, FlatTree::kLanes + 3, kPredictionBlock + 1}) {
            FeatureMatrix rows = ProbingRows(tree, static_cast<std::uint32_t>(n + 70), n);
            EXPECT_EQ(LaneLeaves(flat, rows), CheckedLeaves(tree, rows)) << c.name << ", " << n << " rows";
        }
    }
}

TEST(FlatTree, PackedLayoutGroupsLanesFeatureByFeature) {
    const std::size_t lanes = FlatTree::kLanes;
    const FeatureMatrix rows = RandomRows(3, lanes + 2);
    std::vector<const std::vector<double>*> pointers;
    for (const auto& row : rows) pointers.push_back(&row);
    std::vector<double> packed(3, 99.0);  // stale contents must go
    FlatTree::Pack(pointers.data(), rows.size(), 4, packed);
    ASSERT_EQ(packed.size(), FlatTree::PackedSize(rows.size(), 4));
    ASSERT_EQ(packed.size(), 2 * lanes * 4);
    for (std::size_t k = 0; k < 2 * lanes; ++k) {
        for (std::size_t f = 0; f < 4; ++f) {
            const std::size_t at = (k / lanes) * lanes * 4 + f * lanes + k % lanes;
            EXPECT_EQ(FlatTree::PackedIndex(k, f, 4), at);
            EXPECT_EQ(packed[at], k < rows.size() ? rows[k][f] : 0.0) << "row " << k << ", feature " << f;
        }
    }
}

}  // namespace
}  // namespace quelm
