// The tree builder: reference trees node by node, stopping rules, label
// counts, pre-order ids, the root's second search, and the classifier's state
// after successful and failed trainings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "growth/draws.h"
#include "growth/presorted_splitter.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"
#include "quelm/decision_tree_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::TreeOfRecord;
using testing_support::Bits;
using testing_support::ExpectRowsReachTheirLeaves;
using testing_support::ExpectSameTree;
using testing_support::ExpectThrowExactly;
using testing_support::ExpectWellFormed;
using testing_support::MakeInner;
using testing_support::MakeLeaf;

// Three tests expect this text, for labels within the rows and beyond them.
const char* const kNegativeLabel = "Negative class label given. The labels must be given by 0,1, ... n_labels - 1.";

// The six rows of three features used by several reference trees.
const FeatureMatrix kSixRows = {{0, 5, 1}, {1, 4, 1}, {2, 3, 0}, {3, 2, 0}, {4, 1, 1}, {5, 0, 0}};
// Feature 2 alone separates the classes: value 1 goes with label 0 and value 0 with label 1.
// Features 0 and 1 mirror each other, adding up to 5 in each row, and neither can separate the
// classes with one split. A search of all features therefore needs one split, while a search
// limited to one feature may need several.
const LabelVector kSixLabels = {0, 0, 1, 1, 0, 1};

// MakeInner takes no impurity, so expected inner nodes that are not pure get theirs here. The node
// is taken by value, and the changed copy is returned.
Node WithImpurity(Node node, double impurity) {
    node.impurity = impurity;
    return node;
}

// Expected trees carry the is_built flag that a successful training sets.
DecisionTree Built(std::vector<Node> nodes) {
    DecisionTree tree;
    tree.nodes = std::move(nodes);
    tree.is_built = true;
    return tree;
}

// The method matters to the cases that pass 0 for max_features, where the count is derived from
// the number of features instead of being given.
TreeParams WithMaxFeatures(std::int32_t max_features, MaxFeaturesMethod method = MaxFeaturesMethod::kSqrt) {
    TreeParams p;
    p.max_features = WidenMaxFeatures(max_features);
    p.max_features_method = method;
    return p;
}

DecisionTree SevenNodeTree() {
    return Built({
        WithImpurity(MakeInner(-1, false, 1, 3.5, 1, 6, {3, 3}), 0.5),
        WithImpurity(MakeInner(0, true, 1, 1.5, 2, 5, {1, 3}), 0.375),
        WithImpurity(MakeInner(1, true, 2, 0.5, 3, 4, {1, 1}), 0.5),
        MakeLeaf(2, true, {0, 1}),
        MakeLeaf(2, false, {1, 0}),
        MakeLeaf(1, false, {0, 2}),
        MakeLeaf(0, false, {2, 0}),
    });
}

// `y` may hold more labels than `X` has rows. The extra labels widen the count lists without
// adding samples.
struct ReferenceCase {
    std::string name;
    FeatureMatrix X;
    LabelVector y;
    TreeParams params;
    DecisionTree expected;
};

TEST(BuildTree, ReferenceTreesNodeByNode) {
    TreeParams entropy;
    entropy.impurity_measure = ImpurityMeasure::kEntropy;
    TreeParams never_pure;
    // A node whose impurity is not above this limit stays a leaf, so only a negative limit lets a
    // pure node, with impurity 0, be split.
    never_pure.min_impurity_split = -1.0;
    // Thresholds are midpoints of neighbouring values, such as 1.5 between 1.0 and 2.0. Two rows
    // of different classes have gini 1 - (1/4 + 1/4) = 0.5 and entropy 1.0. Count lists have one
    // entry for each label up to the largest one, so labels 0 and 2 give three entries, and a
    // largest label of 5 gives six even though no row carries it. For three features, the square
    // root (about 1.73) and log2 (about 1.58) are both expected to give the same tree as
    // max_features 1.
    const std::vector<ReferenceCase> cases = {
        {"two rows, gini",
         {{1.0}, {2.0}},
         {0, 1},
         TreeParams(),
         Built({WithImpurity(MakeInner(-1, false, 0, 1.5, 1, 2, {1, 1}), 0.5), MakeLeaf(0, true, {1, 0}),
                MakeLeaf(0, false, {0, 1})})},
        {"two rows, entropy",
         {{1.0}, {2.0}},
         {0, 1},
         entropy,
         Built({WithImpurity(MakeInner(-1, false, 0, 1.5, 1, 2, {1, 1}), 1.0), MakeLeaf(0, true, {1, 0}),
                MakeLeaf(0, false, {0, 1})})},
        {"labels 0 and 2 give three classes",
         {{1.0}, {2.0}},
         {0, 2},
         TreeParams(),
         Built({WithImpurity(MakeInner(-1, false, 0, 1.5, 1, 2, {1, 0, 1}), 0.5), MakeLeaf(0, true, {1, 0, 0}),
                MakeLeaf(0, false, {0, 0, 1})})},
        {"labels beyond the last row count in n_labels",
         {{1.0}, {2.0}},
         {0, 1, 5},
         TreeParams(),
         Built({WithImpurity(MakeInner(-1, false, 0, 1.5, 1, 2, {1, 1, 0, 0, 0, 0}), 0.5),
                MakeLeaf(0, true, {1, 0, 0, 0, 0, 0}), MakeLeaf(0, false, {0, 1, 0, 0, 0, 0})})},
        {"six rows, all features",
         kSixRows,
         kSixLabels,
         TreeParams(),
         Built({WithImpurity(MakeInner(-1, false, 2, 0.5, 1, 2, {3, 3}), 0.5), MakeLeaf(0, true, {0, 3}),
                MakeLeaf(0, false, {3, 0})})},
        {"six rows, max_features 1", kSixRows, kSixLabels, WithMaxFeatures(1), SevenNodeTree()},
        {"six rows, max_features 0 and sqrt", kSixRows, kSixLabels, WithMaxFeatures(0), SevenNodeTree()},
        {"six rows, max_features 0 and log2", kSixRows, kSixLabels,
         WithMaxFeatures(0, MaxFeaturesMethod::kLog2), SevenNodeTree()},
        {"complete tree of depth 2: pre-order ids",
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
         {0, 1, 2, 3},
         TreeParams(),
         Built({WithImpurity(MakeInner(-1, false, 0, 0.5, 1, 4, {1, 1, 1, 1}), 0.75),
                WithImpurity(MakeInner(0, true, 1, 0.5, 2, 3, {1, 1, 0, 0}), 0.5), MakeLeaf(1, true, {1, 0, 0, 0}),
                MakeLeaf(1, false, {0, 1, 0, 0}), WithImpurity(MakeInner(0, false, 1, 0.5, 5, 6, {0, 0, 1, 1}), 0.5),
                MakeLeaf(4, true, {0, 0, 1, 0}), MakeLeaf(4, false, {0, 0, 0, 1})})},
        {"all labels equal: one leaf",
         {{1, 9}, {2, 8}, {3, 7}},
         {1, 1, 1},
         TreeParams(),
         Built({MakeLeaf(-1, false, {0, 3})})},
        // With a negative min_impurity_split pure nodes are split further,
        // each at the lowest position (every candidate has W 0).
        {"pure nodes split with negative min_impurity_split",
         {{1}, {2}, {3}},
         {0, 0, 0},
         never_pure,
         Built({MakeInner(-1, false, 0, 1.5, 1, 2, {3}), MakeLeaf(0, true, {1}), MakeInner(0, false, 0, 2.5, 3, 4, {2}),
                MakeLeaf(2, true, {1}), MakeLeaf(2, false, {1})})},
    };
    for (const ReferenceCase& c : cases) {
        DecisionTreeClassifier clf(c.params);
        clf.BuildTree(c.X, c.y);
        ExpectSameTree(clf.tree, c.expected, c.name, /*leaf_fields=*/false);
        // The number of classes is read off the expected root's count list, whose length covers
        // unused labels too.
        ExpectWellFormed(clf.tree, c.expected.nodes[0].value.size(), c.name);
        ExpectRowsReachTheirLeaves(clf.tree, c.X, c.y, {}, c.name);
    }
}

struct StopCase {
    std::string name;
    TreeParams params;
    // Each split adds two nodes: 1 means the root stayed a leaf, 3 means one split and 5 means
    // two.
    std::size_t n_nodes;
};

TEST(BuildTree, StoppingRules) {
    // Applies one change to default parameters, so a case shows just what differs from the
    // defaults.
    auto with = [](auto change) {
        TreeParams p;
        change(p);
        return p;
    };
    // Several limits are tried on both sides of their boundary. Six rows may be split when
    // min_samples_split is 6 but not when it is 7. The root's gini of 0.5 stops growth at a limit
    // of 0.5 but not at 0.49. A min_samples_leaf of 3 still allows a 3 and 3 division, while 4
    // would need eight rows.
    const std::vector<StopCase> cases = {
        {"defaults", TreeParams(), 3},
        {"max_depth 0", with([](TreeParams& p) { p.max_depth = 0; }), 1},
        {"negative max_depth", with([](TreeParams& p) { p.max_depth = -5; }), 1},
        {"max_depth 1", with([](TreeParams& p) { p.max_depth = 1; }), 3},
        {"min_samples_split above the row count", with([](TreeParams& p) { p.min_samples_split = 7; }), 1},
        {"min_samples_split equal to the row count", with([](TreeParams& p) { p.min_samples_split = 6; }), 3},
        {"min_samples_split 1", with([](TreeParams& p) { p.min_samples_split = 1; }), 3},
        {"negative min_samples_split", with([](TreeParams& p) { p.min_samples_split = -3; }), 3},
        {"min_impurity_split equal to the root's impurity", with([](TreeParams& p) { p.min_impurity_split = 0.5; }),
         1},
        {"min_impurity_split just below", with([](TreeParams& p) { p.min_impurity_split = 0.49; }), 3},
        {"min_samples_leaf 4 (twice is above 6)", with([](TreeParams& p) { p.min_samples_leaf = 4; }), 1},
        {"min_samples_leaf 3", with([](TreeParams& p) { p.min_samples_leaf = 3; }), 3},
        {"max_features 1, max_depth 1", with([](TreeParams& p) {
             // SevenNodeTree cut off below the root's children: only the root is split, so 3 nodes
             // remain.
             p.max_features = 1;
             p.max_depth = 1;
         }),
         3},
        {"max_features 1, max_depth 2", with([](TreeParams& p) {
             // In SevenNodeTree, node 2 lies at depth 2. It becomes a leaf here and its two
             // children disappear, leaving 7 - 2 = 5 nodes.
             p.max_features = 1;
             p.max_depth = 2;
         }),
         5},
        {"max_features 1, min_samples_split 3", with([](TreeParams& p) {
             // Node 2 of SevenNodeTree holds two samples, fewer than the 3 required, so it stays a
             // leaf and 5 nodes remain.
             p.max_features = 1;
             p.min_samples_split = 3;
         }),
         5},
        {"log2 of one feature tries nothing", with([](TreeParams& p) {
             // log2(1) is 0, so no feature is tried and the root cannot be split even though its
             // classes are mixed.
             p.max_features = 0;
             p.max_features_method = MaxFeaturesMethod::kLog2;
         }),
         1},
        {"unknown method tries nothing", with([](TreeParams& p) {
             // A method outside the enumeration leads to no features being tried and a lone root.
             // Unlike an unknown impurity measure, it is not expected to throw.
             p.max_features = 0;
             p.max_features_method = static_cast<MaxFeaturesMethod>(9);
         }),
         1},
    };
    for (const StopCase& c : cases) {
        // The log2 case needs a single feature; the others use all three.
        const bool one_feature = c.name.rfind("log2", 0) == 0;
        // A copy, because the log2 case cuts its rows to one column while the other cases need all
        // three.
        FeatureMatrix X = kSixRows;
        if (one_feature) {
            for (auto& row : X) row.resize(1);
        }
        DecisionTreeClassifier clf(c.params);
        clf.BuildTree(X, kSixLabels);
        EXPECT_EQ(clf.tree.nodes.size(), c.n_nodes) << c.name;
        ExpectWellFormed(clf.tree, 2, c.name);
        ExpectRowsReachTheirLeaves(clf.tree, X, kSixLabels, {}, c.name);
        // The root's sample count, class counts and impurity do not depend on the stopping rule:
        // they are the same whether it was split or left as a leaf.
        const Node& root = clf.tree.nodes[0];
        EXPECT_EQ(root.n_samples, 6) << c.name;
        EXPECT_EQ(root.value, (std::vector<std::int32_t>{3, 3})) << c.name;
        EXPECT_EQ(Bits(root.impurity), Bits(0.5)) << c.name;
        EXPECT_EQ(root.is_leaf, c.n_nodes == 1) << c.name;
    }
}

TEST(BuildTree, TheRootIsSearchedASecondTime) {
    // With max_features 1 of 3 every search shuffles once. A root that may not
    // be split is searched once; one that may is searched twice, and its
    // feature is the first entry after the second shuffle.
    struct Case {
        // At 0 the root may not be split; at 1 it may, but its children may not, so no deeper
        // search adds shuffles to the count.
        std::int32_t max_depth;
        int shuffles;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}}) {
        TreeParams p = WithMaxFeatures(1);
        p.max_depth = c.max_depth;
        DecisionTreeClassifier clf(p);
        clf.BuildTree(kSixRows, kSixLabels);
        // Replays the growth's draws from seed 42. The list is carried from one shuffle to the
        // next, so the second shuffle permutes the result of the first. Starting again from {0, 1,
        // 2} could give another first entry.
        Generator expected(42);
        std::vector<std::int32_t> list = {0, 1, 2};
        for (int k = 0; k < c.shuffles; ++k) ShuffleFeatures(list, expected);
        // Equal generator states show that growth made exactly this many shuffles, which the shape
        // of the tree alone would not reveal.
        EXPECT_TRUE(clf.generator == expected) << "max_depth " << c.max_depth;
        if (c.max_depth == 1) {
            ASSERT_FALSE(clf.tree.nodes[0].is_leaf);
            EXPECT_EQ(clf.tree.nodes[0].split_feature, list[0]);
        }
    }
}

// A new classifier holds the default seed, so finding Generator(42) afterwards shows two things:
// training reseeds the generator, and trying all three features draws nothing from it. The default
// max_features is also replaced by the actual feature count, 3.
TEST(BuildTree, NoDrawsWhenEveryFeatureIsTried) {
    DecisionTreeClassifier clf;
    clf.BuildTree(kSixRows, kSixLabels);
    EXPECT_TRUE(clf.generator == Generator(42));
    EXPECT_EQ(clf.params.max_features, 3u);
}

// Seed 42 belongs to training: before the first BuildTree the generator is still in its default
// state, and the tree is empty and not marked as built.
TEST(BuildTree, NewClassifierState) {
    const DecisionTreeClassifier clf;
    EXPECT_TRUE(clf.tree.nodes.empty());
    EXPECT_FALSE(clf.tree.is_built);
    EXPECT_TRUE(clf.generator == Generator());  // default seed 5489
    EXPECT_TRUE(clf.generator == Generator(5489));
}

TEST(BuildTree, TheTreeDoesNotDependOnTheCallersData) {
    DecisionTreeClassifier clf;
    FeatureMatrix X = kSixRows;
    LabelVector y = kSixLabels;
    clf.BuildTree(X, y);
    // Taken before the caller's data changes, so that the later comparison has an independent
    // reference.
    const DecisionTree grown = clf.tree;
    // Values are first changed in place and then the containers are emptied, so a tree that still
    // referred to either would show it. Predictions use kSixRows, which stays unchanged.
    X[0][0] = 100;
    y[0] = 1;
    X.clear();
    y.clear();
    ExpectSameTree(clf.tree, grown, "after the caller's data changed");
    EXPECT_EQ(clf.predict_classes(kSixRows), kSixLabels);
}

// Random rows of few distinct values, so that ties and repeated rows occur.
void RandomData(std::uint32_t seed, std::size_t rows, std::size_t n_features, int n_values, int n_labels,
                FeatureMatrix& X, LabelVector& y) {
    // The raw output of mt19937 is fixed by the standard, so taking remainders gives the same data
    // for a seed on every platform, which the library's distributions do not promise. With
    // n_values 5, values run from 0 to 4.
    std::mt19937 rng(seed);
    X.assign(rows, std::vector<double>(n_features));
    y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (auto& v : X[i]) v = static_cast<double>(rng() % static_cast<std::uint32_t>(n_values));
        y[i] = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n_labels));
    }
}

TEST(BuildTree, SecondBuildGivesTheIdenticalTree) {
    FeatureMatrix X, other_X;
    LabelVector y, other_y;
    RandomData(11, 60, 6, 5, 3, X, y);
    RandomData(12, 40, 6, 5, 2, other_X, other_y);
    // Trying 2 of 6 features makes each search draw from the generator, so identical trees also
    // require each build to start from the same generator state.
    TreeParams p = WithMaxFeatures(2);
    p.min_samples_leaf = 2;
    DecisionTreeClassifier clf(p);
    clf.BuildTree(X, y);
    const DecisionTree first = clf.tree;
    // Guards against a trivial pass: trees of one or two splits could agree even if the draws
    // differed.
    ASSERT_GT(first.nodes.size(), 5u);
    clf.BuildTree(X, y);
    ExpectSameTree(clf.tree, first, "second build");
    // Different rows, fewer samples and fewer classes come in between, so anything kept from that
    // training would show up in the next tree.
    clf.BuildTree(other_X, other_y);
    clf.BuildTree(X, y);
    ExpectSameTree(clf.tree, first, "build after other data");
    DecisionTreeClassifier fresh(p);
    fresh.BuildTree(X, y);
    ExpectSameTree(fresh.tree, first, "fresh classifier");
}

TEST(BuildTree, GrownTreesAreWellFormedAndClassifyTheirRows) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        FeatureMatrix X;
        LabelVector y;
        // The seed also varies the shape: seed 1 gives 31 rows, 2 features and 3 labels, and seed
        // 20 gives 50 rows, 1 feature and 4 labels.
        RandomData(seed, 30 + seed, 1 + seed % 5, 4, 2 + static_cast<int>(seed % 3), X, y);
        // Distinct rows: a unique last feature makes every leaf pure.
        for (std::size_t i = 0; i < X.size(); ++i) X[i].push_back(static_cast<double>(X.size() - i) * 0.5);
        DecisionTreeClassifier clf;
        clf.BuildTree(X, y);
        const std::string name = "seed " + std::to_string(seed);
        // The class count comes from the largest label drawn, since random labels need not include
        // the highest one allowed.
        ExpectWellFormed(clf.tree, static_cast<std::size_t>(*std::max_element(y.begin(), y.end()) + 1), name);
        ExpectRowsReachTheirLeaves(clf.tree, X, y, {}, name);
        // With no two rows alike and default limits, growth continues until leaves are pure, so
        // the training labels must come back exactly.
        EXPECT_EQ(clf.predict_classes(X), y) << name;
        for (const Node& node : clf.tree.nodes) {
            if (node.is_leaf) {
                EXPECT_EQ(Bits(node.impurity), Bits(0.0)) << name;
            }
        }
    }
}

TEST(GrowTree, GrowsFromAListOfSampleIndices) {
    const FeatureMatrix X = {{1.0}, {2.0}, {3.0}};
    const LabelVector y = {0, 1, 1};
    DecisionTreeClassifier clf;
    Generator rng(7);
    // The list names rows and may repeat them. The 4 is the number of classes, which is why the
    // expected count lists have four entries although the labels end at 1.
    GrowTree(clf, X, y, {2, 0, 0, 2, 0}, 4, &rng);
    // The growth is handed its own generator, so the classifier's stays in its default state. The
    // one passed in is also unchanged, because trying every feature needs no draws.
    EXPECT_TRUE(clf.generator == Generator());
    EXPECT_TRUE(rng == Generator(7));
    // Row 0 (label 0) three times, row 2 (label 1) twice; the root's gini of
    // (3, 2) is 1 - 13/25.
    const DecisionTree expected =
        Built({WithImpurity(MakeInner(-1, false, 0, 2.0, 1, 2, {3, 2, 0, 0}), 1.0 - 13.0 / 25.0),
               MakeLeaf(0, true, {3, 0, 0, 0}), MakeLeaf(0, false, {0, 2, 0, 0})});
    ExpectSameTree(clf.tree, expected, "bootstrap list", /*leaf_fields=*/false);
    ExpectRowsReachTheirLeaves(clf.tree, X, y, {2, 0, 0, 2, 0}, "bootstrap list");
}

TEST(GrowTree, EmptyIndexListMeansEveryRowOnce) {
    DecisionTreeClassifier a, b;
    // Each growth has its own generator with the same seed, so draws made by one cannot affect the
    // other.
    Generator ga(42), gb(42);
    GrowTree(a, kSixRows, kSixLabels, {}, 2, &ga);
    GrowTree(b, kSixRows, kSixLabels, {0, 1, 2, 3, 4, 5}, 2, &gb);
    ExpectSameTree(a.tree, b.tree, "empty list vs every row");
}

TEST(BuildTree, NegativeLabelKeepsTheEarlierTree) {
    DecisionTreeClassifier clf(WithMaxFeatures(1));
    clf.BuildTree(kSixRows, kSixLabels);
    const DecisionTree before = clf.tree;
    // Predictions are recorded before the failed training, so that the tree's use as well as its
    // nodes can be compared afterwards.
    const LabelVector predicted = clf.predict_classes(kSixRows);
    ASSERT_FALSE(clf.generator == Generator(42));  // the growth drew shuffles

    const FeatureMatrix X2 = {{1, 2, 3}, {4, 5, 6}};
    // The first label is valid, so the check has to look past it to find the negative one.
    const LabelVector y2 = {0, -1};
    ExpectThrowExactly<std::invalid_argument>([&] { clf.BuildTree(X2, y2); }, kNegativeLabel);
    ExpectSameTree(clf.tree, before, "after a negative label");
    EXPECT_EQ(clf.predict_classes(kSixRows), predicted);
    // A failed training changes no field, the generator included.
    EXPECT_FALSE(clf.generator == Generator(42));
}

TEST(BuildTree, NegativeLabelIsFoundBeforeMaxFeaturesIsResolved) {
    DecisionTreeClassifier clf;
    ExpectThrowExactly<std::invalid_argument>([&] { clf.BuildTree({{1.0}, {2.0}}, {0, -3}); }, kNegativeLabel);
    // The largest 64-bit value is the unresolved default. Had the feature count been settled
    // before the labels were checked, this would now be 1.
    EXPECT_EQ(clf.params.max_features, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(clf.tree.is_built);
    // The failed first training leaves nothing to predict with, so prediction must report a tree
    // that was never built.
    ExpectThrowExactly<std::logic_error>(
        [&] { clf.predict_classes({{1.0}}); },
        "Decision tree must be built with BuildTree method before predictions can be made.");
}

TEST(GrowTree, ChecksEveryLabelIncludingThoseBeyondTheRows) {
    DecisionTreeClassifier clf;
    Generator rng(42);
    // The third label belongs to no row and is not named by the sample list {0, 1}, yet its -1
    // must still be rejected.
    ExpectThrowExactly<std::invalid_argument>(
        [&] { GrowTree(clf, {{1.0}, {2.0}}, {0, 1, -1}, {0, 1}, 2, &rng); }, kNegativeLabel);
    EXPECT_FALSE(clf.tree.is_built);
}

TEST(BuildTree, UnknownImpurityMeasureKeepsTheEarlierTree) {
    DecisionTreeClassifier clf;
    clf.BuildTree(kSixRows, kSixLabels);
    const DecisionTree before = clf.tree;
    // The cast makes a value that names no known measure. It is set after a successful training so
    // that there is an earlier tree to lose.
    clf.params.impurity_measure = static_cast<ImpurityMeasure>(2);
    // One-column data is used on purpose: resolving its feature count gives 1, which differs from
    // the 3 kept from the earlier training.
    ExpectThrowExactly<std::invalid_argument>([&] { clf.BuildTree({{1.0}, {2.0}}, {0, 1}); },
                                              "Unknown impurity measure.");
    ExpectSameTree(clf.tree, before, "after an unknown measure");
    EXPECT_EQ(clf.predict_classes(kSixRows), kSixLabels);
    // The count resolved for the failed training (1) is not kept.
    EXPECT_EQ(clf.params.max_features, 3u);

    DecisionTreeClassifier fresh;
    fresh.params.impurity_measure = static_cast<ImpurityMeasure>(7);
    ExpectThrowExactly<std::invalid_argument>([&] { fresh.BuildTree(kSixRows, kSixLabels); },
                                              "Unknown impurity measure.");
    // Without an earlier training, the unresolved default and its flag must survive the failure,
    // so that a later training can still resolve the count from its own data.
    EXPECT_EQ(fresh.params.max_features, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(fresh.params.max_features_resolved);
    EXPECT_FALSE(fresh.tree.is_built);
    EXPECT_TRUE(fresh.tree.nodes.empty());
}

TEST(DecisionTreeRecords, CopiesAreIndependent) {
    DecisionTreeClassifier clf;
    clf.BuildTree(kSixRows, kSixLabels);
    DecisionTreeClassifier copy = clf;
    ExpectSameTree(copy.tree, clf.tree, "copy");
    ASSERT_EQ(copy.tree.nodes.size(), 3u);
    ASSERT_EQ(copy.tree.nodes[1].value.size(), 2u);
    // The copy is changed at two depths, inside a node's count list and in the node list itself,
    // so sharing at either level would alter the original.
    copy.tree.nodes[1].value[1] = 99;
    copy.tree.nodes.pop_back();
    EXPECT_EQ(clf.tree.nodes.size(), 3u);
    EXPECT_EQ(clf.tree.nodes[1].value, (std::vector<std::int32_t>{0, 3}));

    DecisionTree tree = clf.tree;
    tree.nodes.clear();  // replacing the nodes keeps the flag
    EXPECT_TRUE(tree.is_built);
    // Moving must carry both the nodes and the flag. The source is not read again, since a
    // moved-from vector has unspecified contents.
    DecisionTree moved = std::move(clf.tree);
    EXPECT_TRUE(moved.is_built);
    EXPECT_EQ(moved.nodes.size(), 3u);
}

// A forest's worker keeps one set of search buffers and one node list for
// all its trees. Trees grown one after another into shared ones (larger
// samples, then smaller, then larger again, so the buffers are both reused
// and regrown, and stale contents lie beyond a smaller tree's needs) must
// equal the same trees grown on buffers of their own.
TEST(SearchBuffers, ReusedFromTreeToTreeGrowTheSameTrees) {
    std::mt19937 source(20261215);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    FeatureMatrix X(400, std::vector<double>(6));
    LabelVector y(400);
    for (std::size_t i = 0; i < X.size(); ++i) {
        // Rounding to eighths leaves at most 17 distinct values between -1 and 1, so 400 rows are
        // certain to contain ties.
        for (double& v : X[i]) v = std::round(value(source) * 8.0) / 8.0;  // ties among values
        y[i] = static_cast<std::int32_t>(i % 3);
    }
    // Built once from all rows and shared by every growth below; the samples only choose among its
    // rows.
    const TrainingColumns columns(X);
    struct Case {
        std::size_t sample_size;
        std::uint32_t seed;
    };
    // The 1200-entry sample is three times the number of rows, so it must repeat some and asks
    // more of the buffers than the samples before it.
    const Case cases[] = {{400, 1}, {60, 2}, {5, 3}, {400, 4}, {1200, 5}, {200, 6}};
    TreeParams params;
    params.max_features = 3;
    // Set by hand because the growth functions are called directly here, without BuildTree to
    // resolve the count first.
    params.max_features_resolved = true;
    SearchBuffers shared;
    TreeRecord reusing;
    for (const Case& c : cases) {
        // Both bounds are inclusive, so 0 to 399 covers exactly the row indices.
        std::uniform_int_distribution<std::int32_t> row(0, 399);
        std::mt19937 draw(c.seed);
        std::vector<std::int32_t> sample(c.sample_size);
        for (std::int32_t& r : sample) r = row(draw);

        // Both growths start from equal generators. With 3 of 6 features tried, different draws
        // would change the tree and hide what the buffers do.
        Generator fresh_rng(c.seed);
        const TreeRecord fresh = GrowCheckedTree(columns, y, sample, 3, params, &fresh_rng);
        Generator reusing_rng(c.seed);
        GrowCheckedTreeInto(columns, y, sample, 3, params, &reusing_rng, nullptr, &shared, reusing);
        ExpectSameTree(TreeOfRecord(reusing), TreeOfRecord(fresh), "sample of " + std::to_string(c.sample_size));
        // Nine nodes mean at least four splits, so the comparison covers real trees. The sample of
        // five may end as a single leaf.
        EXPECT_GE(fresh.n_nodes(), c.sample_size >= 60 ? 9u : 1u);
    }
}

TEST(SearchBuffers, MappedOnceForSamplesOfOneSizeWhateverTheirDistinctRows) {
    // Bootstrap samples of one size draw more or fewer distinct rows; the
    // orders' pages are mapped for the most any of them can hold, so a
    // later sample with more distinct rows finds them in place.
    FeatureMatrix X;
    LabelVector y;
    RandomData(5, 300, 4, 1000, 2, X, y);
    const TrainingColumns columns(X);
    TreeParams params;
    params.max_features = 2;
    params.max_features_resolved = true;
    SearchBuffers shared;
    TreeRecord tree;
    const RankedEntry* first_pages = nullptr;
    // Samples of 300 entries: few distinct rows (a tenth of them, repeated), then all 300.
    for (const std::size_t distinct : {30u, 150u, 300u}) {
        std::vector<std::int32_t> sample(300);
        // Every sample has 300 entries: with 30 distinct rows each appears ten times, with 300
        // each appears once.
        for (std::size_t k = 0; k < sample.size(); ++k) sample[k] = static_cast<std::int32_t>(k % distinct);
        Generator rng(1);
        GrowCheckedTreeInto(columns, y, sample, 2, params, &rng, nullptr, &shared, tree);
        // Recorded after the first growth, which has the fewest distinct rows. Starting with all
        // 300 would prove little, since smaller needs would fit anyway.
        if (first_pages == nullptr) first_pages = shared.orders.get();
        EXPECT_EQ(shared.orders.get(), first_pages) << distinct << " distinct rows";
        // Room for 300 entries in each of the 4 features, 1200 in total, is expected even when the
        // sample has only 30 distinct rows.
        EXPECT_GE(shared.orders.size(), 300u * 4u);
    }
}

}  // namespace
}  // namespace quelm
