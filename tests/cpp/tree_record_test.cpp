// A tree record keeps each node's class counts and derives its sample count
// and impurity from them: both must be exactly what the grower computed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/impurity.h"
#include "base/tree_record.h"
#include "growth/grow_nodes.h"
#include "growth/presorted_splitter.h"
#include "growth/training_columns.h"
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

// The presorted search as growth uses it, keeping the impurities of every
// split it commits: the values that growth compared, which a record no
// longer holds.
class RecordingSearch {
public:
    template <typename... Args>
    explicit RecordingSearch(Args&&... args) : search_(std::forward<Args>(args)...) {}

    void NodeInit(std::int32_t start, std::int32_t end) { search_.NodeInit(start, end); }
    const std::vector<std::int32_t>& node_counts() const { return search_.node_counts(); }
    std::int32_t n_node() const { return search_.n_node(); }
    std::int32_t n_entries() const { return search_.n_entries(); }
    SplitResult Search() { return search_.Search(); }
    void MakeDraws() { search_.MakeDraws(); }
    bool weighted() const { return search_.weighted(); }
    const std::vector<double>& node_weights() const { return search_.node_weights(); }
    double min_weight_leaf() const { return search_.min_weight_leaf(); }
    bool regression() const { return search_.regression(); }
    NodeTargets node_targets() { return search_.node_targets(); }
    // After the commit, which sums a weighted split's sides anew.
    void Commit(SplitResult& split) {
        search_.Commit(split);
        committed.push_back({split.impurity_left, split.impurity_right});
    }

    // In commit order, which is the order of the inner nodes' ids.
    std::vector<std::pair<double, double>> committed;

private:
    PresortedSplitter search_;
};

// Trees grown on seeded noisy data, with more classes in the record than
// labels drawn (the classes a bootstrap sample or a split leaves out), under
// both measures, from every row once and from a bootstrap sample.
TEST(TreeRecord, SamplesAndImpuritiesAreTheGrownOnesBitForBit) {
    const GrownCase cases[] = {
        {"gini, 2 classes", ImpurityMeasure::kGini, 2, 2, -1},
        {"entropy, 2 classes", ImpurityMeasure::kEntropy, 2, 2, -1},
        {"gini, 7 classes, sampled features", ImpurityMeasure::kGini, 7, 7, 0},
        {"entropy, 7 classes, sampled features", ImpurityMeasure::kEntropy, 7, 7, 0},
        {"gini, classes beyond the labels", ImpurityMeasure::kGini, 3, 5, -1},
        {"entropy, classes beyond the labels", ImpurityMeasure::kEntropy, 3, 5, -1},
    };
    for (const GrownCase& c : cases) {
        for (const bool bootstrap : {false, true}) {
            const std::string name = std::string(c.name) + (bootstrap ? ", bootstrap" : "");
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
            std::vector<std::int32_t> sample;
            if (bootstrap) {
                std::uniform_int_distribution<std::int32_t> row(0, static_cast<std::int32_t>(X.size()) - 1);
                for (std::size_t k = 0; k < X.size(); ++k) sample.push_back(row(rng));
            }
            TreeParams params;
            params.impurity_measure = c.measure;
            params.max_features = WidenMaxFeatures(c.max_features);
            ResolveMaxFeatures(params, X.front().size());
            const TrainingColumns columns(X);
            Generator growth_rng(3);
            RecordingSearch search(columns, y, sample, params.max_features, false, params.min_samples_leaf,
                                   c.n_classes, c.measure, &growth_rng);
            const ImpurityFunction impurity = SelectImpurity(c.measure);
            TreeRecord record;
            GrowNodesInto(search, params, impurity, c.n_classes, nullptr, record);
            ASSERT_GT(record.n_nodes(), 50u) << name;

            const std::vector<double> impurities = NodeImpurities(record, c.measure);
            ASSERT_EQ(impurities.size(), record.n_nodes()) << name;
            EXPECT_EQ(NodeSamples(record, 0), static_cast<std::int32_t>(X.size())) << name;
            std::size_t inner = 0;
            for (std::size_t k = 0; k < record.n_nodes(); ++k) {
                if (IsLeaf(record, k)) continue;
                ASSERT_LT(inner, search.committed.size()) << name;
                const auto left = static_cast<std::size_t>(record.left_child[k]);
                const auto right = static_cast<std::size_t>(record.right_child[k]);
                EXPECT_EQ(Bits(impurities[left]), Bits(search.committed[inner].first)) << name << ", node " << left;
                EXPECT_EQ(Bits(impurities[right]), Bits(search.committed[inner].second)) << name << ", node " << right;
                EXPECT_EQ(NodeSamples(record, left) + NodeSamples(record, right), NodeSamples(record, k))
                    << name << ", node " << k;
                ++inner;
            }
            EXPECT_EQ(inner, search.committed.size()) << name;
        }
    }
}

TEST(TreeRecord, ImpuritiesOfAnUnknownMeasureAreRefused) {
    const TreeRecord leaf = testing_support::LoneLeafRecord({1, 3});
    ExpectThrowExactly<std::invalid_argument>([&] { NodeImpurities(leaf, static_cast<ImpurityMeasure>(2)); },
                                              "Unknown impurity measure.");
    EXPECT_EQ(NodeSamples(leaf, 0), 4);
    EXPECT_EQ(NodeImpurities(leaf, ImpurityMeasure::kGini), std::vector<double>{1.0 - 10.0 / 16.0});
}

TEST(TreeRecord, NodeFractionsAreTheClassWeightsOverTheirSum) {
    // A node of a tree grown with weights shows its class weights divided by
    // their sum in class order, a sum of 0 taken as 1 (negative weights can
    // make one); one grown without weights, its counts over its samples.
    struct Case {
        const char* name;
        std::vector<std::int32_t> counts;
        std::vector<double> weights;  // empty: a tree grown without weights
        std::vector<double> fractions;
        double weight;
    };
    const Case cases[] = {
        {"counts", {1, 3}, {}, {0.25, 0.75}, 4.0},
        {"weights", {1, 3}, {1.5, 0.5}, {0.75, 0.25}, 2.0},
        {"three classes", {2, 1, 1}, {0.1, 0.2, 0.3}, {0.1 / (0.1 + 0.2 + 0.3), 0.2 / (0.1 + 0.2 + 0.3), 0.3 / (0.1 + 0.2 + 0.3)},
         0.1 + 0.2 + 0.3},
        {"weights adding up to 0", {1, 1}, {2.0, -2.0}, {2.0, -2.0}, 0.0},
        {"zero weights", {1, 1}, {0.0, 0.0}, {0.0, 0.0}, 0.0},
        {"a negative total", {1, 1}, {-1.0, -3.0}, {0.25, 0.75}, -4.0},
        {"weights equal to the counts", {1, 2}, {1.0, 2.0}, {1.0 / 3.0, 2.0 / 3.0}, 3.0},
    };
    for (const Case& c : cases) {
        TreeRecord leaf = testing_support::LoneLeafRecord(c.counts);
        leaf.class_weights = NodeArray<double>(c.weights);
        EXPECT_EQ(leaf.weighted(), !c.weights.empty()) << c.name;
        std::vector<double> fractions(c.counts.size(), -7.0);
        NodeFractions(leaf, 0, fractions.data());
        ASSERT_EQ(fractions.size(), c.fractions.size());
        for (std::size_t k = 0; k < fractions.size(); ++k) {
            EXPECT_EQ(Bits(fractions[k]), Bits(c.fractions[k])) << c.name << ", class " << k;
        }
        EXPECT_EQ(Bits(NodeWeight(leaf, 0)), Bits(c.weight)) << c.name;
    }
}

}  // namespace
}  // namespace quelm
