#pragma once
// Helpers shared by the native tests: exact exception checks, bit-exact tree
// comparison and the structural rules every grown tree must satisfy.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/data.h"
#include "base/forest_model.h"
#include "base/impurity.h"
#include "base/tree_record.h"
#include "estimators/forest_model_ops.h"
#include "forest/forest_growth.h"
#include "growth/grow_tree.h"
#include "growth/training_columns.h"
#include "growth/training_data.h"
#include "quelm/decision_tree.h"
#include "quelm/decision_tree_classifier.h"

namespace quelm {
namespace testing_support {

// The bit pattern of a double, so that comparisons tell -0.0 from 0.0 and
// see every rounding difference.
inline std::uint64_t Bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Runs `action` and checks that it throws exactly the type E (not a derived or
// base type) with exactly `message`.
template <class E, class Action>
void ExpectThrowExactly(Action&& action, const std::string& message, const std::string& context = "") {
    try {
        action();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(typeid(e).name()), std::string(typeid(E).name())) << context;
        EXPECT_EQ(std::string(e.what()), message) << context;
        return;
    }
    ADD_FAILURE() << "nothing was thrown; expected: " << message << " " << context;
}

// Compares two trees node by node. Doubles are compared bit for bit. Fields
// that have no meaning in a leaf (child ids, feature, threshold) are compared
// only when `leaf_fields` is set, i.e. when both trees come from the same code.
inline void ExpectSameTree(const DecisionTree& actual, const DecisionTree& expected, const std::string& context,
                           bool leaf_fields = true) {
    EXPECT_EQ(actual.is_built, expected.is_built) << context;
    ASSERT_EQ(actual.nodes.size(), expected.nodes.size()) << context;
    for (std::size_t k = 0; k < actual.nodes.size(); ++k) {
        const Node& a = actual.nodes[k];
        const Node& e = expected.nodes[k];
        const std::string where = context + ", node " + std::to_string(k);
        EXPECT_EQ(a.parent_id, e.parent_id) << where;
        EXPECT_EQ(a.is_left, e.is_left) << where;
        EXPECT_EQ(a.is_leaf, e.is_leaf) << where;
        EXPECT_EQ(Bits(a.impurity), Bits(e.impurity)) << where << ": " << a.impurity << " vs " << e.impurity;
        EXPECT_EQ(a.n_samples, e.n_samples) << where;
        EXPECT_EQ(a.value, e.value) << where;
        if (!e.is_leaf || leaf_fields) {
            EXPECT_EQ(a.split_feature, e.split_feature) << where;
            EXPECT_EQ(Bits(a.threshold), Bits(e.threshold)) << where << ": " << a.threshold << " vs " << e.threshold;
            EXPECT_EQ(a.left_child_id, e.left_child_id) << where;
            EXPECT_EQ(a.right_child_id, e.right_child_id) << where;
        }
    }
}

// One array of two records, element by element, doubles bit for bit.
template <class T>
void ExpectSameArray(const NodeArray<T>& actual, const NodeArray<T>& expected, const std::string& what,
                     const std::string& context) {
    ASSERT_EQ(actual.size(), expected.size()) << context << ", " << what;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if constexpr (std::is_same_v<T, double>) {
            EXPECT_EQ(Bits(actual[k]), Bits(expected[k]))
                << context << ", " << what << "[" << k << "]: " << actual[k] << " vs " << expected[k];
        } else {
            EXPECT_EQ(actual[k], expected[k]) << context << ", " << what << "[" << k << "]";
        }
    }
}

// The structure of two records: children, features and thresholds.
inline void ExpectSameStructure(const TreeRecord& actual, const TreeRecord& expected, const std::string& context) {
    EXPECT_EQ(actual.n_classes, expected.n_classes) << context;
    ExpectSameArray(actual.left_child, expected.left_child, "left_child", context);
    ExpectSameArray(actual.right_child, expected.right_child, "right_child", context);
    ExpectSameArray(actual.feature, expected.feature, "feature", context);
    ExpectSameArray(actual.threshold, expected.threshold, "threshold", context);
}

// Every array of two records: the structure, counts, class weights and a
// regression tree's node values and impurities.
inline void ExpectSameRecord(const TreeRecord& actual, const TreeRecord& expected, const std::string& context) {
    ExpectSameStructure(actual, expected, context);
    ExpectSameArray(actual.counts, expected.counts, "counts", context);
    ExpectSameArray(actual.class_weights, expected.class_weights, "class_weights", context);
    ExpectSameArray(actual.values, expected.values, "values", context);
    ExpectSameArray(actual.impurities, expected.impurities, "impurities", context);
}

// A situation that seeded random cases must keep reaching: how often they
// did, and the least that shows they still do.
struct Reached {
    const char* what;
    long times;
    long least;
};

inline void ExpectReached(const std::vector<Reached>& reached, const std::string& context) {
    for (const Reached& r : reached) EXPECT_GT(r.times, r.least) << context << r.what;
}

// The structural rules of a grown tree: one root with parent -1, links in both
// directions, pre-order ids (left child p + 1, right child after the whole
// left subtree), counts that add up, and `n_labels` counts in every node.
inline void ExpectWellFormed(const DecisionTree& tree, std::size_t n_labels, const std::string& context) {
    ASSERT_TRUE(tree.is_built) << context;
    ASSERT_FALSE(tree.nodes.empty()) << context;
    const auto& nodes = tree.nodes;
    const std::size_t n = nodes.size();
    EXPECT_EQ(nodes[0].parent_id, -1) << context;
    EXPECT_FALSE(nodes[0].is_left) << context;
    // Subtree sizes, computed from the back since children follow parents.
    std::vector<std::size_t> size(n, 1);
    for (std::size_t k = n; k-- > 1;) {
        ASSERT_GE(nodes[k].parent_id, 0) << context << ", node " << k;
        ASSERT_LT(static_cast<std::size_t>(nodes[k].parent_id), k) << context << ", node " << k;
        size[static_cast<std::size_t>(nodes[k].parent_id)] += size[k];
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Node& node = nodes[k];
        const std::string where = context + ", node " + std::to_string(k);
        ASSERT_EQ(node.value.size(), n_labels) << where;
        std::int64_t total = 0;
        for (const std::int32_t c : node.value) {
            EXPECT_GE(c, 0) << where;
            total += c;
        }
        EXPECT_EQ(total, node.n_samples) << where;
        if (node.is_leaf) continue;
        const auto l = static_cast<std::size_t>(node.left_child_id);
        const auto r = static_cast<std::size_t>(node.right_child_id);
        ASSERT_EQ(l, k + 1) << where;
        ASSERT_EQ(r, k + 1 + size[l]) << where;
        ASSERT_LT(r, n) << where;
        EXPECT_EQ(nodes[l].parent_id, static_cast<std::int32_t>(k)) << where;
        EXPECT_EQ(nodes[r].parent_id, static_cast<std::int32_t>(k)) << where;
        EXPECT_TRUE(nodes[l].is_left) << where;
        EXPECT_FALSE(nodes[r].is_left) << where;
        EXPECT_EQ(size[k], 1 + size[l] + size[r]) << where;
        EXPECT_EQ(node.n_samples, nodes[l].n_samples + nodes[r].n_samples) << where;
        for (std::size_t c = 0; c < n_labels; ++c) {
            EXPECT_EQ(node.value[c], nodes[l].value[c] + nodes[r].value[c]) << where << ", class " << c;
        }
    }
}

// Every training row (each listed index once per listing; an empty list means
// every row once) reaches a leaf, and the rows that reach a leaf have exactly
// the leaf's class counts.
inline void ExpectRowsReachTheirLeaves(const DecisionTree& tree, const FeatureMatrix& X, const LabelVector& y,
                                       const std::vector<std::int32_t>& sample_indices, const std::string& context) {
    std::vector<std::int32_t> rows = sample_indices;
    if (rows.empty()) {
        for (std::size_t i = 0; i < X.size(); ++i) rows.push_back(static_cast<std::int32_t>(i));
    }
    FeatureMatrix listed;
    for (const std::int32_t i : rows) listed.push_back(X[static_cast<std::size_t>(i)]);
    const std::vector<std::int32_t> leaves = tree.find_leaves(listed);
    std::map<std::int32_t, std::vector<std::int32_t>> reached;
    ASSERT_EQ(leaves.size(), rows.size()) << context;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_GE(leaves[k], 0) << context;
        ASSERT_LT(static_cast<std::size_t>(leaves[k]), tree.nodes.size()) << context;
        const Node& leaf = tree.nodes[static_cast<std::size_t>(leaves[k])];
        ASSERT_TRUE(leaf.is_leaf) << context;
        const auto label = static_cast<std::size_t>(y[static_cast<std::size_t>(rows[k])]);
        ASSERT_LT(label, leaf.value.size()) << context << ", leaf " << leaves[k];
        auto& counts = reached[leaves[k]];
        counts.resize(leaf.value.size(), 0);
        ++counts[label];
    }
    for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
        const Node& node = tree.nodes[id];
        if (!node.is_leaf) continue;
        const auto it = reached.find(static_cast<std::int32_t>(id));
        const std::vector<std::int32_t> counts =
            it == reached.end() ? std::vector<std::int32_t>(node.value.size(), 0) : it->second;
        EXPECT_EQ(counts, node.value) << context << ", leaf " << id;
    }
}

// A node with every field given; the helpers below build the common kinds.
inline Node MakeInner(std::int32_t parent, bool is_left, std::int32_t feature, double threshold, std::int32_t left,
                      std::int32_t right, std::vector<std::int32_t> value) {
    Node node;
    node.parent_id = parent;
    node.is_left = is_left;
    node.is_leaf = false;
    node.split_feature = feature;
    node.threshold = threshold;
    node.left_child_id = left;
    node.right_child_id = right;
    std::int32_t n = 0;
    for (const std::int32_t c : value) n += c;
    node.n_samples = n;
    node.value = std::move(value);
    return node;
}

inline Node MakeLeaf(std::int32_t parent, bool is_left, std::vector<std::int32_t> value) {
    Node node;
    node.parent_id = parent;
    node.is_left = is_left;
    node.is_leaf = true;
    std::int32_t n = 0;
    for (const std::int32_t c : value) n += c;
    node.n_samples = n;
    node.value = std::move(value);
    return node;
}

// A record that is a single leaf with these class counts.
inline TreeRecord LoneLeafRecord(std::vector<std::int32_t> counts) {
    TreeRecord leaf;
    leaf.n_classes = static_cast<std::int32_t>(counts.size());
    leaf.left_child = {-1};
    leaf.right_child = {-1};
    leaf.feature = {-1};
    leaf.threshold = {0.0};
    leaf.counts = NodeArray<std::int32_t>(std::move(counts));
    return leaf;
}

// A regression model on 3 features, built by hand as a growth with
// `criterion` keeps it: three trees (a split of a leaf and a split, a lone
// leaf, and a stump whose threshold is +infinity, a split of present from
// missing values), one entry count, value and impurity per node, and with
// `weighted` each node's summed weight. The values and impurities include
// some that only a bit-for-bit copy keeps (-0.0, the smallest subnormal, a
// huge one).
inline ForestModel RegressionModel(bool weighted = false,
                                   ImpurityMeasure criterion = ImpurityMeasure::kSquaredError) {
    const struct {
        std::vector<std::int32_t> left, right, feature;
        std::vector<double> threshold;
        std::vector<std::int32_t> counts;
        std::vector<double> weights, values, impurities;
    } trees[] = {
        {{1, -1, 3, -1, -1},
         {2, -1, 4, -1, -1},
         {0, -1, 2, -1, -1},
         {0.5, 0.0, -0.0, 0.0, 0.0},
         {6, 3, 3, 2, 1},
         {7.5, 3.0, 4.5, 2.25, 2.25},
         {1.25, -0.0, 2.5, std::numeric_limits<double>::denorm_min(), 1e300},
         {0.75, 0.0, 0.5, 0.25, -0.0}},
        {{-1}, {-1}, {-1}, {0.0}, {4}, {4.0}, {3.0}, {0.125}},
        {{1, -1, -1},
         {2, -1, -1},
         {1, -1, -1},
         {std::numeric_limits<double>::infinity(), 0.0, 0.0},
         {5, 2, 3},
         {-1.5, 0.5, -2.0},
         {-7.0, -6.5, -7.25},
         {2.0, 1.0, 0.0}},
    };
    ForestModel model;
    model.n_features = 3;
    model.n_classes = 1;
    model.growth = {criterion, true, 7, 6};
    for (const auto& t : trees) {
        TreeRecord tree;
        tree.n_classes = 1;
        tree.left_child = t.left;
        tree.right_child = t.right;
        tree.feature = t.feature;
        tree.threshold = t.threshold;
        tree.counts = t.counts;
        if (weighted) tree.class_weights = t.weights;
        tree.values = t.values;
        tree.impurities = t.impurities;
        model.trees.push_back(tree);
    }
    return model;
}

// The built tree a record holds, as quelm's classifier shows its grown tree.
inline DecisionTree TreeOfRecord(const TreeRecord& record, ImpurityMeasure measure = ImpurityMeasure::kGini) {
    return MakeDecisionTree(record, measure);
}

// A record of `tree`'s nodes with n_classes counts each, written field by
// field as they stand (a leaf's as a record's leaves are: feature and child
// ids -1, threshold 0.0), so that tests can build records, broken ones
// included, from nodes.
inline TreeRecord RecordOfTree(const DecisionTree& tree, std::int32_t n_classes) {
    TreeRecord record;
    record.n_classes = n_classes;
    for (const Node& node : tree.nodes) {
        record.left_child.push_back(node.is_leaf ? -1 : node.left_child_id);
        record.right_child.push_back(node.is_leaf ? -1 : node.right_child_id);
        record.feature.push_back(node.is_leaf ? -1 : node.split_feature);
        record.threshold.push_back(node.is_leaf ? 0.0 : node.threshold);
        for (std::int32_t c = 0; c < n_classes; ++c) {
            const auto k = static_cast<std::size_t>(c);
            record.counts.push_back(k < node.value.size() ? node.value[k] : 0);
        }
    }
    return record;
}

// Grows clf's tree from the rows listed in `sample_indices` (empty: every row
// once, in order), drawing feature shuffles from `generator`, with the checks
// of the classifier's own entry and the labels checked below n_labels: how
// the tests grow single trees from the bootstrap lists they make. Resolves
// and stores max_features.
inline void GrowTree(DecisionTreeClassifier& clf, const FeatureMatrix& X, const LabelVector& y,
                     const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels, Generator* generator) {
    CheckLabelsNotNegative(y);
    CheckTrainingData(X, y);
    CheckSampleIndices(sample_indices, X.size());
    TreeParams resolved = clf.params;
    ResolveMaxFeatures(resolved, X.front().size());
    CheckImpurityMeasure(resolved.impurity_measure);
    CheckLabelsBelow(y, n_labels);
    const TrainingColumns columns(X);
    clf.tree = MakeDecisionTree(GrowCheckedTree(columns, y, sample_indices, n_labels, resolved, generator),
                                resolved.impurity_measure);
    clf.params = resolved;
}

// A model grown as the estimators' module grows it, with its record, on
// `n_threads` workers; args.sample_weight and args.targets are passed on.
inline ForestModel GrownModel(const FeatureMatrix& X, const LabelVector& y, const GrowthArguments& args,
                              std::int32_t n_threads = 2) {
    const ForestGrowthPlan plan = MakeGrowthPlan(args, X.size(), X.front().size(), y);
    const TrainingColumns columns(X);
    const auto n_rows = static_cast<std::int32_t>(X.size());
    ForestGrowth growth(columns, y, plan, SamplerAt(plan, n_rows, nullptr, args.sample_weight), n_threads,
                        ThreadStarter(), args.sample_weight, args.targets);
    ForestModel model;
    model.n_features = static_cast<std::int32_t>(X.front().size());
    model.n_classes = plan.n_classes;
    model.trees = growth.Finish();
    model.growth = plan.Record();
    return model;
}

// Rows with row i repeated weights[i] times (whole weights), in row order,
// and a sample of them: each draw of row i lists all its copies. `source`
// names each copy's row, for the labels or targets that go with it.
struct RepeatedRows {
    FeatureMatrix X;
    std::vector<std::int32_t> source;
    std::vector<std::int32_t> indices;
};

inline RepeatedRows RepeatRows(const FeatureMatrix& X, const std::vector<double>& weights,
                               const std::vector<std::int32_t>& indices) {
    RepeatedRows r;
    std::vector<std::int32_t> first_copy(X.size(), 0);
    for (std::size_t row = 0; row < X.size(); ++row) {
        first_copy[row] = static_cast<std::int32_t>(r.X.size());
        for (int k = 0; k < static_cast<int>(weights[row]); ++k) {
            r.X.push_back(X[row]);
            r.source.push_back(static_cast<std::int32_t>(row));
        }
    }
    for (const std::int32_t row : indices) {
        for (int k = 0; k < static_cast<int>(weights[static_cast<std::size_t>(row)]); ++k) {
            r.indices.push_back(first_copy[static_cast<std::size_t>(row)] + k);
        }
    }
    return r;
}

// Every feature's sorted values as bits, feature after feature.
inline std::vector<std::uint64_t> ColumnBits(const TrainingColumns& columns) {
    std::vector<std::uint64_t> bits(columns.n_rows() * columns.n_features());
    for (std::size_t f = 0; f < columns.n_features(); ++f) {
        std::memcpy(bits.data() + f * columns.n_rows(), columns.sorted_values(f), columns.n_rows() * sizeof(double));
    }
    return bits;
}

// Every feature's ranks, feature after feature.
inline std::vector<std::int32_t> ColumnRanks(const TrainingColumns& columns) {
    std::vector<std::int32_t> ranks;
    for (std::size_t f = 0; f < columns.n_features(); ++f) {
        ranks.insert(ranks.end(), columns.rank(f), columns.rank(f) + columns.n_rows());
    }
    return ranks;
}

// The threads of this process, as the system lists them: a call that joins
// every thread it started leaves the count as it found it.
inline std::size_t ProcessThreads() {
    namespace fs = std::filesystem;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// `values` read as a dense row-major array of n_rows x n_features doubles.
inline DenseMatrix RowMajor(const std::vector<double>& values, std::size_t n_rows, std::size_t n_features) {
    DenseMatrix matrix;
    matrix.data = values.data();
    matrix.n_rows = n_rows;
    matrix.n_features = n_features;
    matrix.row_stride = static_cast<std::ptrdiff_t>(n_features);
    matrix.column_stride = 1;
    return matrix;
}

}  // namespace testing_support
}  // namespace quelm
