// A tree record keeps each node's class counts and derives its sample count
// and impurity from them: both must be exactly what the grower computed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "growth/decision_tree_classifier.h"
#include "model/tree_record.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::ExpectThrowExactly;

struct GrownCase {
    const char* name;
    ImpurityMeasure measure;
    std::int32_t n_labels;      // labels drawn: 0 .. n_labels - 1
    std::int32_t n_classes;     // the record's class count, at least n_labels
    std::int32_t max_features;  // 0: sqrt of the features, so the trees differ from split to split
};

// Trees grown on seeded noisy data, with more classes in the record than
// labels drawn (the classes a bootstrap sample or a split leaves out), under
// both measures.
TEST(TreeRecord, SamplesAndImpuritiesAreTheGrownOnesBitForBit) {
    const GrownCase cases[] = {
        {"gini, 2 classes", ImpurityMeasure::gini, 2, 2, -1},
        {"entropy, 2 classes", ImpurityMeasure::enthropy, 2, 2, -1},
        {"gini, 7 classes, sampled features", ImpurityMeasure::gini, 7, 7, 0},
        {"entropy, 7 classes, sampled features", ImpurityMeasure::enthropy, 7, 7, 0},
        {"gini, classes beyond the labels", ImpurityMeasure::gini, 3, 5, -1},
        {"entropy, classes beyond the labels", ImpurityMeasure::enthropy, 3, 5, -1},
    };
    for (const GrownCase& c : cases) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> value(0.0, 1.0);
        std::uniform_int_distribution<std::int32_t> label(0, c.n_labels - 1);
        FeatureMatrix X(400, std::vector<double>(6));
        LabelVector y(X.size());
        for (std::size_t i = 0; i < X.size(); ++i) {
            for (double& v : X[i]) v = value(rng);
            // Half the labels follow the first feature, so that nodes of
            // every size and purity appear; the rest are noise.
            y[i] = i % 2 == 0 ? static_cast<std::int32_t>(X[i][0] * c.n_labels) : label(rng);
        }
        TreeParams params;
        params.impurity_measure = c.measure;
        params.max_features = WidenMaxFeatures(c.max_features);
        DecisionTreeClassifier clf(params);
        clf.BuildTree(X, y);
        const DecisionTree& tree = clf.tree;
        ASSERT_GT(tree.nodes.size(), 50u) << c.name;

        const TreeRecord record = MakeTreeRecord(tree, c.n_classes);
        const std::vector<double> impurities = NodeImpurities(record, c.measure);
        ASSERT_EQ(impurities.size(), tree.nodes.size()) << c.name;
        for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
            EXPECT_EQ(NodeSamples(record, k), tree.nodes[k].n_samples) << c.name << ", node " << k;
            EXPECT_EQ(Bits(impurities[k]), Bits(tree.nodes[k].impurity)) << c.name << ", node " << k;
        }
    }
}

TEST(TreeRecord, ImpuritiesOfAnUnknownMeasureAreRefused) {
    const TreeRecord leaf = testing_support::LoneLeafRecord({1, 3});
    ExpectThrowExactly<std::invalid_argument>([&] { NodeImpurities(leaf, static_cast<ImpurityMeasure>(2)); },
                                              "Unknown impurity measure.");
    EXPECT_EQ(NodeSamples(leaf, 0), 4);
    EXPECT_EQ(NodeImpurities(leaf, ImpurityMeasure::gini), std::vector<double>{1.0 - 10.0 / 16.0});
}

}  // namespace
}  // namespace quelm
