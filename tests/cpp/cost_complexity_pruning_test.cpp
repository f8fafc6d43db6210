/*
 * Checks cost-complexity pruning at three levels: the path of alphas for a single tree, the tree
 * left after pruning at a given alpha, and the same on whole forests. A five-node tree built by
 * hand gives costs that can be worked out on paper, and forests grown from random data then check
 * that path and pruning agree with each other. The last test covers which alphas are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "estimators/forest_model_ops.h"
#include "growth/cost_complexity_pruning.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::ExpectThrowExactly;
using testing_support::GrownModel;
using testing_support::RegressionModel;

// Root (10 entries) splits into a pure leaf (4) and a node (6) whose split
// into two leaves of 3 lowers its cost by 0.18, while the root's two
// splits lower it by 0.38 over two leaves: 0.19 a leaf. So the node is
// pruned first, at 0.18, and then the root, at (0.5 - 0.3) / 1 = 0.2.
TreeRecord HandTree() {
    TreeRecord tree;
    tree.n_classes = 1;
    // The arrays are parallel, indexed by node, and -1 marks a leaf: nodes 1 and 2 hang from the
    // root, nodes 3 and 4 from node 2.
    tree.left_child = {1, -1, 3, -1, -1};
    tree.right_child = {2, -1, 4, -1, -1};
    tree.feature = {0, -1, 1, -1, -1};
    tree.threshold = {0.5, 0.0, 1.5, 0.0, 0.0};
    tree.counts = {10, 4, 6, 3, 3};
    // The values differ from node to node, so a pruned tree shows which nodes it kept.
    tree.values = {1.0, 2.0, 3.0, 4.0, 5.0};
    tree.impurities = {0.5, 0.0, 0.5, 0.2, 0.2};
    return tree;
}

TEST(CostComplexityPruning, PathListsEachWeakestLinkAndTheCostAfterIt) {
    const TreeRecord tree = HandTree();
    const PruningPath path = CostComplexityPath(tree, std::vector<double>(tree.impurities.begin(), tree.impurities.end()));
    ASSERT_EQ(path.ccp_alphas.size(), 3u);
    const double alphas[] = {0.0, 0.18, 0.2};
    // The first entry is the unpruned tree: its leaves cost (4 * 0 + 3 * 0.2 + 3 * 0.2) / 10 =
    // 0.12. Collapsing node 2 gives 6 * 0.5 / 10 = 0.3, and the lone root costs 0.5.
    const double costs[] = {0.12, 0.3, 0.5};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(path.ccp_alphas[i], alphas[i], 1e-15) << i;
        EXPECT_NEAR(path.impurities[i], costs[i], 1e-15) << i;
    }
}

TEST(CostComplexityPruning, PrunedTreesDropWholeSubtreesAndRenumber) {
    const TreeRecord tree = HandTree();
    const std::vector<double> impurities(tree.impurities.begin(), tree.impurities.end());
    // The alphas fall on either side of the links at 0.18 and 0.2: 0.17 prunes nothing, 0.185
    // collapses only node 2, and 0.25 leaves the root alone, as does the largest finite double.
    const struct {
        double alpha;
        std::vector<std::int32_t> left, right, counts;
        std::vector<double> values;
    } cases[] = {
        {0.17, {1, -1, 3, -1, -1}, {2, -1, 4, -1, -1}, {10, 4, 6, 3, 3}, {1.0, 2.0, 3.0, 4.0, 5.0}},
        {0.185, {1, -1, -1}, {2, -1, -1}, {10, 4, 6}, {1.0, 2.0, 3.0}},
        {0.25, {-1}, {-1}, {10}, {1.0}},
        {std::numeric_limits<double>::max(), {-1}, {-1}, {10}, {1.0}},
    };
    for (const auto& c : cases) {
        const TreeRecord pruned = CostComplexityPruned(tree, impurities, c.alpha);
        EXPECT_EQ(std::vector<std::int32_t>(pruned.left_child.begin(), pruned.left_child.end()), c.left) << c.alpha;
        EXPECT_EQ(std::vector<std::int32_t>(pruned.right_child.begin(), pruned.right_child.end()), c.right)
            << c.alpha;
        EXPECT_EQ(std::vector<std::int32_t>(pruned.counts.begin(), pruned.counts.end()), c.counts) << c.alpha;
        EXPECT_EQ(std::vector<double>(pruned.values.begin(), pruned.values.end()), c.values) << c.alpha;
        EXPECT_EQ(pruned.impurities.size(), c.values.size()) << c.alpha;
        for (std::size_t k = 0; k < pruned.n_nodes(); ++k) {
            // A split turned into a leaf must lose its feature along with its children, as node 2
            // does at 0.185.
            EXPECT_EQ(pruned.feature[k] < 0, pruned.left_child[k] < 0) << c.alpha << " node " << k;
        }
    }
}

// On grown trees: pruning at each alpha of the path leaves a tree whose
// leaf cost is the path's cost there, with fewer nodes each step.
TEST(CostComplexityPruning, PruningAtEachPathAlphaLeavesThePathsCost) {
    std::mt19937 g(17);
    std::normal_distribution<double> noise;
    FeatureMatrix X(300, std::vector<double>(4));
    LabelVector y(300);
    std::vector<double> weights(300);
    for (std::size_t i = 0; i < X.size(); ++i) {
        for (double& v : X[i]) v = noise(g);
        // Adding the two comparisons gives labels 0, 1 or 2, hence the three classes below.
        y[i] = (X[i][0] + 0.5 * noise(g) > 0) + (X[i][1] > 0.7);
        weights[i] = 0.5 + (i % 4);
    }
    for (const bool weighted : {false, true}) {
        GrowthArguments args;
        args.n_classes = 3;
        args.criterion = 0;
        // Practically no depth limit, so that the trees grow deep and the path has many steps.
        args.max_depth = 1 << 30;
        args.min_samples_split = 2;
        args.min_samples_leaf = 1;
        args.max_features = 4;
        args.n_estimators = 2;
        args.bootstrap = true;
        args.max_samples = 300;
        args.seed = 5;
        args.sample_weight = weighted ? &weights : nullptr;
        const ForestModel forest = GrownModel(X, y, args);
        const PruningPath path = TreePruningPath(forest, 1);
        ASSERT_GT(path.ccp_alphas.size(), 3u);
        std::size_t previous_nodes = forest.trees[1].n_nodes() + 1;
        for (std::size_t i = 0; i < path.ccp_alphas.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(path.ccp_alphas[i], path.ccp_alphas[i - 1]);
            }
            // Each step prunes the original forest afresh, at exactly the path's alpha, so a link
            // whose value equals alpha has to be pruned too.
            const ForestModel pruned = PrunedForest(forest, path.ccp_alphas[i]);
            const TreeRecord& tree = pruned.trees[1];
            const std::vector<double> impurities = TreeImpurities(pruned, 1);
            double cost = 0.0;
            for (std::size_t k = 0; k < tree.n_nodes(); ++k) {
                // Leaf impurities are weighted by the leaf's share of the root's weight, which
                // keeps the sum comparable with the path in both the weighted and unweighted runs.
                if (IsLeaf(tree, k)) cost += NodeWeight(tree, k) * impurities[k] / NodeWeight(tree, 0);
            }
            EXPECT_NEAR(cost, path.impurities[i], 1e-12) << weighted << " step " << i;
            EXPECT_LE(tree.n_nodes(), previous_nodes);
            previous_nodes = tree.n_nodes();
        }
        // The path's last alpha must collapse the tree to its root.
        EXPECT_EQ(previous_nodes, 1u);
    }
}

TEST(CostComplexityPruning, PrunedForestRefusesAnAlphaThatIsNoCost) {
    const ForestModel forest = RegressionModel();
    // NaN needs its own case because it compares false with any number, so a test for alpha < 0
    // alone would let it through.
    for (const double alpha : {-0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        ExpectThrowExactly<std::invalid_argument>([&] { PrunedForest(forest, alpha); },
                                                  "ccp_alpha must be a finite number of at least 0.");
    }
    // Zero is the lower bound and is accepted; pruning twice at it must give the same forest.
    EXPECT_TRUE(SameForest(PrunedForest(forest, 0.0), PrunedForest(forest, 0.0)));
}

}  // namespace
}  // namespace quelm
