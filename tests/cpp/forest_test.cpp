// The forest: bootstrap samples, resolved parameters, soft voting, failures
// that leave a trained forest as it was, and the same forest for every
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "growth/draws.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::ExpectRowsReachTheirLeaves;
using testing_support::ExpectSameTree;
using testing_support::ExpectThrowExactly;
using testing_support::ExpectWellFormed;
using testing_support::MakeInner;
using testing_support::MakeLeaf;
using testing_support::TreeOfRecord;

const char* const kForestNotBuilt = "Random forest must be built with BuildForest method before predictions can be made.";
const char* const kNegativeLabel = "Negative class label given. The labels must be given by 0,1, ... n_labels - 1.";
const char* const kBadThreads = "Number of threads n_threads must be greater than 0.";

// The bootstrap samples of the first three trees for 10 rows and 10 draws.
const std::vector<std::vector<std::int32_t>> kReferenceSamples = {
    {3, 7, 9, 1, 7, 7, 5, 5, 1, 4},
    {1, 0, 0, 4, 8, 3, 6, 1, 7, 6},
    {0, 0, 9, 7, 8, 9, 2, 0, 1, 9},
};

// Ten rows of four features, each row with its own label, so that a tree's
// root counts are the histogram of its bootstrap sample.
void TenRows(FeatureMatrix& X, LabelVector& y) {
    // Clearing first lets a caller pass containers that already hold data. Features 0, 1 and 3
    // each give the ten rows ten different values, because 3 and 7 share no factor with 10;
    // feature 2 cycles through 0 to 3 and so holds ties.
    X.clear();
    y.clear();
    for (int i = 0; i < 10; ++i) {
        X.push_back({static_cast<double>(i), static_cast<double>((i * 3) % 10), static_cast<double>(i % 4),
                     static_cast<double>((i * 7) % 10)});
        y.push_back(i);
    }
}

// Counts a row once per draw, so repeats add up. The first reference sample with labels equal to
// row numbers gives {0, 2, 0, 1, 1, 2, 0, 3, 0, 1}: row 7 was drawn three times, rows 1 and 5
// twice. Nothing is range-checked, so each row must index into y and each label must lie in 0 to n
// - 1.
std::vector<std::int32_t> Histogram(const std::vector<std::int32_t>& rows, const LabelVector& y, std::size_t n) {
    std::vector<std::int32_t> counts(n, 0);
    for (const std::int32_t r : rows) ++counts[static_cast<std::size_t>(y[static_cast<std::size_t>(r)])];
    return counts;
}

// Takes the signed count a caller would write and widens it, since the parameter field is a 64-bit
// unsigned value. The method matters to the tests that pass 0, where the count is derived from the
// number of features.
TreeParams Params(std::int32_t max_features, MaxFeaturesMethod method = MaxFeaturesMethod::kSqrt) {
    TreeParams p;
    p.max_features = WidenMaxFeatures(max_features);
    p.max_features_method = method;
    return p;
}

// The tree that tree t of a forest must be: grown from its sample with the
// generator of its own.
DecisionTree ExpectedTree(const FeatureMatrix& X, const LabelVector& y, const TreeParams& forest_params,
                          const std::vector<std::int32_t>& sample, std::int32_t n_labels, std::int32_t t) {
    // The classifier and the generator are both new on each call, so the result depends on t and
    // the sample alone and not on which trees were built before. Callers pass the forest's
    // parameters after training, when max_features already holds its resolved value.
    DecisionTreeClassifier clf(forest_params);
    Generator rng(TreeGrowthSeed(t));
    GrowTree(clf, X, y, sample, n_labels, &rng);
    return clf.tree;
}

// Sorting puts equal seeds next to each other, so a single adjacent_find pass over the 5000 values
// finds any repeat without comparing every pair.
TEST(ForestTraining, EveryTreeHasAGeneratorOfItsOwn) {
    // Trees that shared a seed would all try the same features at the same
    // nodes; the seeds of distinct positions must differ.
    std::vector<std::uint32_t> seeds;
    for (std::int32_t t = 0; t < 5000; ++t) seeds.push_back(TreeGrowthSeed(t));
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
    EXPECT_NE(TreeGrowthSeed(0), 42u);  // not the bootstrap generator's seed either
}

TEST(ForestBootstrap, ReferenceSamplesComeFromOneGeneratorSeeded42) {
    // The generator is created outside the loop on purpose: tree 1 takes draws 11 to 20 of the
    // same stream and tree 2 the next ten. A new generator per tree would repeat the first sample
    // three times.
    Generator g(42);
    for (std::size_t t = 0; t < kReferenceSamples.size(); ++t) {
        std::vector<std::int32_t> drawn;
        // Both bounds are inclusive, so 0 and 9 cover all ten rows.
        for (int k = 0; k < 10; ++k) drawn.push_back(static_cast<std::int32_t>(UniformIndexDraw(0, 9, g)));
        EXPECT_EQ(drawn, kReferenceSamples[t]) << "tree " << t;
    }
}

TEST(ForestBootstrap, TreesAreGrownOnTheReferenceSamples) {
    FeatureMatrix X;
    LabelVector y;
    TenRows(X, y);
    for (const std::int32_t max_features : {-1, 0}) {  // 0: sqrt of 4, so features are sampled
        // Three trees on two threads: the samples have to match the reference whichever thread
        // grows which tree.
        RandomForestClassifier forest(3, Params(max_features), 2, 10);
        forest.BuildForest(X, y);
        ASSERT_EQ(forest.trees.size(), 3u);
        for (std::size_t t = 0; t < 3; ++t) {
            const std::string name = "max_features " + std::to_string(max_features) + ", tree " + std::to_string(t);
            const DecisionTree tree = TreeOfRecord(forest.trees[t]);
            // A fatal check, because the next lines read nodes[0], which a tree that was not built
            // may lack.
            ASSERT_TRUE(tree.is_built) << name;
            // The root counts draws and not distinct rows: the first sample has only six different
            // rows but n_samples is still 10.
            EXPECT_EQ(tree.nodes[0].n_samples, 10) << name;
            // Labels equal row numbers here, so equal counts mean that the same rows were drawn
            // equally often, whatever their order.
            EXPECT_EQ(tree.nodes[0].value, Histogram(kReferenceSamples[t], y, 10)) << name;
            ExpectWellFormed(tree, 10, name);
            ExpectRowsReachTheirLeaves(tree, X, y, kReferenceSamples[t], name);
            ExpectSameTree(tree, ExpectedTree(X, y, forest.params, kReferenceSamples[t], 10, static_cast<int>(t)),
                           name);
        }
    }
}

// Both -1 and 0 stand for as many draws as there are rows. A request above the row count is kept,
// not clamped: sampling is with replacement, so 25 draws from 10 rows are valid.
TEST(ForestBootstrap, SampleSizes) {
    FeatureMatrix X;
    LabelVector y;
    TenRows(X, y);
    struct Case {
        std::int32_t max_samples;
        std::int32_t drawn;
    };
    for (const Case c : {Case{-1, 10}, Case{0, 10}, Case{4, 4}, Case{25, 25}}) {
        RandomForestClassifier forest(2, TreeParams(), 1, c.max_samples);
        forest.BuildForest(X, y);
        // Training writes the resolved number back into max_samples, so a forest made with -1
        // reads 10 afterwards, while n_train_samples holds the row count whatever the draws.
        EXPECT_EQ(forest.max_samples, c.drawn) << c.max_samples;
        EXPECT_EQ(forest.n_train_samples, 10) << c.max_samples;
        Generator g(42);
        std::vector<std::int32_t> tree0;
        // Tree 0 takes the first draws of the stream, so its sample can be rebuilt without knowing
        // how many trees follow.
        for (int k = 0; k < c.drawn; ++k) tree0.push_back(static_cast<std::int32_t>(UniformIndexDraw(0, 9, g)));
        EXPECT_EQ(TreeOfRecord(forest.trees[0]).nodes[0].n_samples, c.drawn) << c.max_samples;
        EXPECT_EQ(TreeOfRecord(forest.trees[0]).nodes[0].value, Histogram(tree0, y, 10)) << c.max_samples;
    }
}

// With one row every draw is row 0, so all seven land in class 1 and the root is pure and stays
// the only node. Label 1 alone still makes two classes, which is why the counts read {0, 7} with
// an empty class 0.
TEST(ForestBootstrap, SingleRowIsDrawnEveryTime) {
    RandomForestClassifier forest(3, TreeParams(), 2, 7);
    forest.BuildForest({{1.0, 2.0}}, {1});
    for (const auto& tree : forest.trees) {
        ASSERT_EQ(tree.n_nodes(), 1u);
        EXPECT_EQ(TreeOfRecord(tree).nodes[0].value, (std::vector<std::int32_t>{0, 7}));
    }
    EXPECT_EQ(forest.predict_classes({{5.0, 5.0}}), LabelVector{1});
}

// The label count is the largest label plus one, not the number of different labels: {0, 0, 5}
// gives 6. The cases also fix how max_features resolves when it is negative, zero, too large or in
// range.
TEST(ForestTraining, LabelCountAndResolvedMaxFeatures) {
    struct Case {
        std::string name;
        std::int32_t max_features;
        MaxFeaturesMethod method;
        std::size_t n_features;
        std::uint64_t resolved;
    };
    // Fractions are cut off: the square root of 10 is about 3.16 and its base-2 logarithm about
    // 3.32, so both give 3. The method counts only when max_features is 0, so 2 with kAll stays 2,
    // and 50 is clamped to the 10 features there are.
    const std::vector<Case> cases = {
        {"-1 on 8", -1, MaxFeaturesMethod::kSqrt, 8, 8},
        {"0 sqrt on 10", 0, MaxFeaturesMethod::kSqrt, 10, 3},
        {"0 log2 on 10", 0, MaxFeaturesMethod::kLog2, 10, 3},
        {"0 all on 10", 0, MaxFeaturesMethod::kAll, 10, 10},
        {"50 on 10", 50, MaxFeaturesMethod::kSqrt, 10, 10},
        {"2 on 10", 2, MaxFeaturesMethod::kAll, 10, 2},
    };
    for (const Case& c : cases) {
        FeatureMatrix X;
        for (int i = 0; i < 3; ++i) {
            std::vector<double> row;
            // Keeps the three rows apart in every feature: feature 0 reads 0, 5, 3 and the other
            // columns are the same numbers shifted modulo 7.
            for (std::size_t f = 0; f < c.n_features; ++f) row.push_back(static_cast<double>((i * 5 + f) % 7));
            X.push_back(row);
        }
        TreeParams p = Params(c.max_features, c.method);
        p.min_samples_leaf = 1;
        p.max_depth = 9;
        RandomForestClassifier forest(2, p, 2, -1);
        forest.BuildForest(X, {0, 0, 5});
        EXPECT_EQ(forest.n_labels, 6) << c.name;
        EXPECT_EQ(forest.params.max_features, c.resolved) << c.name;
        for (const auto& tree : forest.trees) {
            EXPECT_EQ(tree.n_classes, 6) << c.name;
            // Class counts lie in one flat array with n_classes entries per node, so a tree of
            // three nodes holds 18 here, the absent classes 1 to 4 included.
            EXPECT_EQ(tree.counts.size(), tree.n_nodes() * 6u) << c.name;
        }
    }
}

// Everything a failed training must leave as it was.
struct ForestSnapshot {
    // Trees are kept in their converted form, the one ExpectSameTree compares, and are owned by
    // the snapshot, so later changes to the forest cannot reach them.
    std::vector<DecisionTree> trees;
    std::int32_t n_labels, max_samples, n_train_samples;
    std::uint64_t max_features;
    bool is_built;

    // Copies the state at the moment of construction, so it must be made before the call that is
    // expected to fail. Of the parameters only max_features is recorded; a test may change
    // n_threads or the impurity measure afterwards without upsetting the comparison.
    explicit ForestSnapshot(const RandomForestClassifier& f)
        : n_labels(f.n_labels),
          max_samples(f.max_samples),
          n_train_samples(f.n_train_samples),
          max_features(f.params.max_features),
          is_built(f.is_built) {
        for (const auto& t : f.trees) trees.push_back(TreeOfRecord(t));
    }

    void ExpectUnchanged(const RandomForestClassifier& f, const std::string& name) const {
        // The count must match before trees are compared by index. This fatal check ends only this
        // method, so the calling test goes on with its own checks.
        ASSERT_EQ(f.trees.size(), trees.size()) << name;
        for (std::size_t t = 0; t < trees.size(); ++t) ExpectSameTree(TreeOfRecord(f.trees[t]), trees[t], name);
        EXPECT_EQ(f.n_labels, n_labels) << name;
        EXPECT_EQ(f.max_samples, max_samples) << name;
        EXPECT_EQ(f.n_train_samples, n_train_samples) << name;
        EXPECT_EQ(f.params.max_features, max_features) << name;
        EXPECT_EQ(f.is_built, is_built) << name;
    }
};

// Each case trains a good forest, then calls BuildForest again with a broken setting or broken
// data. The second call must throw before it replaces any part of the old state, so the trees, the
// counts and the predictions all have to survive.
TEST(ForestTraining, FailuresLeaveATrainedForestPredicting) {
    FeatureMatrix X;
    LabelVector y;
    TenRows(X, y);
    for (auto& label : y) label %= 3;
    // Five features and two rows, against four and ten in the good data, so that values taken over
    // from the failed call would show up in n_train_samples.
    const FeatureMatrix other_X = {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}};
    struct Case {
        std::string name;
        std::function<void(RandomForestClassifier&)> before;
        FeatureMatrix X;
        LabelVector y;
        std::string message;
    };
    // The first three cases break a setting through the hook and pass usable data; the others
    // leave the forest alone and pass bad data. The last label is the largest 32-bit int, for
    // which the largest label plus one would overflow.
    const std::vector<Case> cases = {
        {"unknown impurity measure",
         [](RandomForestClassifier& f) { f.params.impurity_measure = static_cast<ImpurityMeasure>(2); }, other_X,
         {0, 1}, "Unknown impurity measure."},
        {"no threads", [](RandomForestClassifier& f) { f.n_threads = 0; }, other_X, {0, 1}, kBadThreads},
        {"negative threads", [](RandomForestClassifier& f) { f.n_threads = -1; }, other_X, {0, 1}, kBadThreads},
        {"negative label", [](RandomForestClassifier&) {}, other_X, {0, -1}, kNegativeLabel},
        {"no rows", [](RandomForestClassifier&) {}, {}, {}, "The training samples must hold at least one row."},
        {"fewer labels", [](RandomForestClassifier&) {}, other_X, {0},
         "Fewer class labels than training rows were given."},
        {"short row", [](RandomForestClassifier&) {}, {{1, 2}, {1}}, {0, 1},
         "A training row is shorter than the first row."},
        {"label too large", [](RandomForestClassifier&) {}, other_X, {0, std::numeric_limits<std::int32_t>::max()},
         "Class label too large: the largest label + 1 must fit a 32-bit int."},
    };
    for (const Case& c : cases) {
        RandomForestClassifier forest(4, Params(0), 2, -1);
        forest.BuildForest(X, y);
        const LabelVector predicted = forest.predict_classes(X);
        // Taken before the hook runs, so it describes the forest as the successful training left
        // it.
        const ForestSnapshot snapshot(forest);
        c.before(forest);
        ExpectThrowExactly<std::invalid_argument>([&] { forest.BuildForest(c.X, c.y); }, c.message, c.name);
        snapshot.ExpectUnchanged(forest, c.name);
        // The broken setting is still in place here, so prediction has to work even with zero
        // threads or an unknown impurity measure.
        EXPECT_EQ(forest.predict_classes(X), predicted) << c.name;

        // A forest that was never trained stays untrained.
        RandomForestClassifier fresh(4, Params(-1), 2, -1);
        c.before(fresh);
        // Here the snapshot holds no trees and is_built is false. It also records the unresolved
        // max_features, which a failed training must not replace by a resolved one.
        const ForestSnapshot fresh_snapshot(fresh);
        ExpectThrowExactly<std::invalid_argument>([&] { fresh.BuildForest(c.X, c.y); }, c.message,
                                                  c.name + " (fresh)");
        fresh_snapshot.ExpectUnchanged(fresh, c.name + " (fresh)");
        // An empty list of rows is enough to provoke the error, since the check for a trained
        // forest comes before any row is looked at.
        ExpectThrowExactly<std::logic_error>([&] { fresh.predict_classes({}); }, kForestNotBuilt, c.name);
    }
}

// Training overwrites the requested settings with the resolved ones, and a second training starts
// from those. The row count and label count, by contrast, follow the new data.
TEST(ForestTraining, SecondTrainingReplacesEveryTreeAndKeepsResolvedValues) {
    FeatureMatrix X;
    LabelVector y;
    TenRows(X, y);
    for (auto& label : y) label %= 2;
    RandomForestClassifier forest(5, TreeParams(), 3, -1);
    forest.BuildForest(X, y);
    EXPECT_EQ(forest.max_samples, 10);
    // The default asks for more features than any data has and is clamped to the 4 present. That 4
    // then holds for the second data set too, though it has 8 features.
    EXPECT_EQ(forest.params.max_features, 4u);

    // Four rows of eight features, all labelled 2.
    FeatureMatrix X2;
    for (int i = 0; i < 4; ++i) X2.push_back(std::vector<double>(8, static_cast<double>(i)));
    forest.BuildForest(X2, {2, 2, 2, 2});
    EXPECT_EQ(forest.max_samples, 10);  // still as many draws as the first training had rows
    EXPECT_EQ(forest.params.max_features, 4u);
    EXPECT_EQ(forest.n_train_samples, 4);
    EXPECT_EQ(forest.n_labels, 3);
    // Still five, so the new trees took the place of the old ones and were not appended to them.
    ASSERT_EQ(forest.trees.size(), 5u);
    for (const auto& tree : forest.trees) {
        EXPECT_EQ(TreeOfRecord(tree).nodes[0].n_samples, 10);
        // Classes 0 and 1 have no rows in the second data but keep their places, because label 2
        // makes three classes. All ten draws from the four rows fall into the last.
        EXPECT_EQ(TreeOfRecord(tree).nodes[0].value, (std::vector<std::int32_t>{0, 0, 10}));
    }
    // The parentheses make a vector of four labels that are all 2; braces would make the two
    // labels 4 and 2.
    EXPECT_EQ(forest.predict_classes(X2), LabelVector(4, 2));
    EXPECT_EQ(forest.predict_classes({{99, 99, 99, 99, 99, 99, 99, 99}}), LabelVector{2});
}

// Random rows of few distinct values and three labels.
void RandomData(std::uint32_t seed, std::size_t rows, std::size_t n_features, FeatureMatrix& X, LabelVector& y) {
    // The raw output of mt19937 is fixed by the C++ standard, so a seed gives the same data on
    // every platform, which the standard distributions would not promise.
    std::mt19937 rng(seed);
    X.assign(rows, std::vector<double>(n_features));
    y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (auto& v : X[i]) v = static_cast<double>(rng() % 5);
        // The threshold on the first two features adds 0 or 1 and the random bit another 0 or 1,
        // giving labels 0 to 2. Class 1 arises on both sides of the threshold, so the labels
        // cannot be told apart perfectly. At least two features are needed.
        y[i] = static_cast<std::int32_t>((X[i][0] + X[i][1] > 4 ? 1 : 0) + rng() % 2);
    }
}

TEST(ForestTraining, SameForestForEveryThreadCount) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(5, 80, 9, X, y);
    for (const std::int32_t max_features : {-1, 0}) {
        TreeParams p = Params(max_features);
        p.min_samples_leaf = 2;
        // One thread gives the forest that every other run is compared with. It is itself checked
        // first against trees grown one at a time, so agreement between runs cannot hide a shared
        // mistake.
        RandomForestClassifier reference(7, p, 1, -1);
        reference.BuildForest(X, y);
        // Each tree is the one its sample and its own generator give.
        Generator g(42);
        for (std::size_t t = 0; t < reference.trees.size(); ++t) {
            std::vector<std::int32_t> sample;
            // With max_samples at -1 each tree takes 80 draws, one per row, and g runs on from
            // tree to tree as in the forest.
            for (int k = 0; k < 80; ++k) sample.push_back(static_cast<std::int32_t>(UniformIndexDraw(0, 79, g)));
            ExpectSameTree(TreeOfRecord(reference.trees[t]),
                           ExpectedTree(X, y, reference.params, sample, 3, static_cast<std::int32_t>(t)),
                           "max_features " + std::to_string(max_features) + ", tree " + std::to_string(t));
        }
        const LabelVector predicted = reference.predict_classes(X);
        // Eight threads are more than the seven trees, so the case of threads left without a tree
        // is covered as well.
        for (const std::int32_t threads : {1, 2, 3, 8}) {
            // Threads may be scheduled differently from run to run, so each count is tried twice.
            for (int repeat = 0; repeat < 2; ++repeat) {
                const std::string name = "max_features " + std::to_string(max_features) + ", " +
                                         std::to_string(threads) + " threads, run " + std::to_string(repeat);
                RandomForestClassifier forest(7, p, threads, -1);
                forest.BuildForest(X, y);
                ASSERT_EQ(forest.trees.size(), 7u) << name;
                for (std::size_t t = 0; t < 7; ++t) {
                    ExpectSameTree(TreeOfRecord(forest.trees[t]), TreeOfRecord(reference.trees[t]),
                                   name + ", tree " + std::to_string(t));
                }
                EXPECT_EQ(forest.predict_classes(X), predicted) << name;
            }
        }
    }
}

// The constructor itself refuses the count, so no forest object comes into being. The smallest int
// is included because negating it or subtracting from it would overflow.
TEST(ForestConstruction, RefusesNoEstimators) {
    for (const std::int32_t n : {0, -3, std::numeric_limits<std::int32_t>::min()}) {
        ExpectThrowExactly<std::out_of_range>([&] { RandomForestClassifier(n, TreeParams(), 1, -1); },
                                              "Number of estimators n_estimators must be greater than 0.",
                                              std::to_string(n));
    }
    const RandomForestClassifier one(1, TreeParams(), 0, 0);  // threads and samples are checked later
    EXPECT_FALSE(one.is_built);
    EXPECT_TRUE(one.trees.empty());
    // The default stays at the largest 64-bit value until training resolves it against the number
    // of features.
    EXPECT_EQ(one.params.max_features, std::numeric_limits<std::uint64_t>::max());
}

// Makes a tree whose root is its only leaf, so every row gets the same counts. The root has parent
// -1, and is_built has to be set by hand because nothing is trained.
DecisionTreeClassifier LeafTree(std::vector<std::int32_t> value) {
    DecisionTreeClassifier clf;
    clf.tree.nodes = {MakeLeaf(-1, false, std::move(value))};
    clf.tree.is_built = true;
    return clf;
}

// Assembles a forest without training it, so the tests can choose the leaf counts. It must set
// n_labels and is_built itself, and every leaf needs n_labels counts. An empty list of trees would
// make the constructor throw.
RandomForestClassifier ForestOf(const std::vector<DecisionTreeClassifier>& trees, std::int32_t n_labels) {
    RandomForestClassifier forest(static_cast<std::int32_t>(trees.size()), TreeParams(), 1, -1);
    for (const auto& member : trees) forest.trees.push_back(testing_support::RecordOfTree(member.tree, n_labels));
    forest.n_labels = n_labels;
    forest.is_built = true;
    return forest;
}

TEST(SoftVoting, WorkedExamples) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::int32_t>> leaves;
        std::int32_t expected;
    };
    // In the first case class 0 wins two trees of three, but the fractions add up to 0.6 + 0.6 + 0
    // = 1.2 against 0.4 + 0.4 + 1 = 1.8, so class 1 is chosen. In "fractions, not counts" the
    // pooled counts 31 and 40 would favour class 1, while 1 + 30/70 against 0 + 40/70 gives class
    // 0.
    const std::vector<Case> cases = {
        {"averages beat a majority of tree winners", {{3, 2}, {3, 2}, {0, 4}}, 1},
        {"equal averages go to the lower class", {{1, 0}, {0, 2}}, 0},
        {"a single class everywhere", {{0, 0, 4}, {0, 0, 1}}, 2},
        {"an absent class is never chosen, even on a tie", {{0, 5, 5}, {0, 1, 1}}, 1},
        {"fractions, not counts", {{1, 0}, {30, 40}}, 0},
        {"one tree", {{2, 7, 1}}, 1},
    };
    for (const Case& c : cases) {
        std::vector<DecisionTreeClassifier> trees;
        for (const auto& value : c.leaves) trees.push_back(LeafTree(value));
        const RandomForestClassifier forest =
            ForestOf(trees, static_cast<std::int32_t>(c.leaves[0].size()));
        // A tree of a single leaf reads no feature, so even the row without values is valid and
        // gets the same class as the others.
        EXPECT_EQ(forest.predict_classes({{0.0}, {}, {5.0, 6.0}}), LabelVector(3, c.expected)) << c.name;
    }
}

TEST(SoftVoting, EachRowReachesItsOwnLeaves) {
    // Tree A splits on feature 0 at 0.5, tree B on feature 1 at 0.5.
    DecisionTreeClassifier a, b;
    // Children are named by their position in the node list, 1 for the left and 2 for the right,
    // and a value up to the threshold goes left. Tree A has pure leaves and tree B only 2 to 1
    // ones, so A decides each row.
    a.tree.nodes = {MakeInner(-1, false, 0, 0.5, 1, 2, {4, 4}), MakeLeaf(0, true, {4, 0}), MakeLeaf(0, false, {0, 4})};
    a.tree.is_built = true;
    b.tree.nodes = {MakeInner(-1, false, 1, 0.5, 1, 2, {3, 3}), MakeLeaf(0, true, {1, 2}), MakeLeaf(0, false, {2, 1})};
    b.tree.is_built = true;
    const RandomForestClassifier forest = ForestOf({a, b}, 2);
    // Row (0, 0): (1, 0) + (1/3, 2/3) -> class 0; (1, 0): (0, 1) + (1/3, 2/3)
    // -> 1; (0, 1): (1, 0) + (2/3, 1/3) -> 0; (1, 1): (0, 1) + (2/3, 1/3) -> 1.
    EXPECT_EQ(forest.predict_classes({{0, 0}, {1, 0}, {0, 1}, {1, 1}}), (LabelVector{0, 1, 0, 1}));
}

TEST(SoftVoting, MatchesAveragedFractionsOfTrainedTrees) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(9, 60, 5, X, y);
    TreeParams p = Params(2);
    // The shallow depth leaves mixed leaves, so the fractions matter and not only the winner of
    // each leaf.
    p.max_depth = 3;
    RandomForestClassifier forest(6, p, 2, 40);
    forest.BuildForest(X, y);
    FeatureMatrix rows;
    // A different seed gives rows the forest was not trained on. This also overwrites y, which is
    // not read again after training.
    RandomData(10, 30, 5, rows, y);
    LabelVector expected;
    for (const auto& row : rows) {
        std::vector<double> sums(3, 0.0);
        for (const auto& tree : forest.trees) {
            const DecisionTree grown = TreeOfRecord(tree);
            const Node& leaf = grown.nodes[static_cast<std::size_t>(grown.find_leaves({row})[0])];
            // Divides by the draws that reached the leaf, so each tree adds fractions that sum to
            // 1 and a large leaf weighs no more than a small one.
            for (std::size_t c = 0; c < 3; ++c) sums[c] += static_cast<double>(leaf.value[c]) / leaf.n_samples;
        }
        std::int32_t best = 0;
        for (std::size_t c = 0; c < 3; ++c) {
            sums[c] /= 6.0;
            // The strict comparison keeps the lower class on a tie. Since best never exceeds c,
            // both sums have already been divided when they are compared.
            if (sums[c] > sums[static_cast<std::size_t>(best)]) best = static_cast<std::int32_t>(c);
        }
        expected.push_back(best);
    }
    EXPECT_EQ(forest.predict_classes(rows), expected);
}

TEST(SoftVoting, NotBuiltErrors) {
    const RandomForestClassifier fresh(3, TreeParams(), 1, -1);
    ExpectThrowExactly<std::logic_error>([&] { fresh.predict_classes({}); }, kForestNotBuilt, "empty rows");
    ExpectThrowExactly<std::logic_error>([&] { fresh.predict_classes({{1.0}}); }, kForestNotBuilt, "one row");

    const RandomForestClassifier built = ForestOf({LeafTree({1, 0}), LeafTree({0, 1})}, 2);
    // Once a forest is built, no rows are a valid request with an empty answer and not an error.
    EXPECT_TRUE(built.predict_classes({}).empty());
}

TEST(SoftVoting, BrokenMemberTreeIsRejected) {
    DecisionTreeClassifier broken;
    // The right child is node 7 in a tree of two nodes, and the row value 1.0 lies above 0.5, so
    // the walk would go there. The forest is put together outside the check below, so the error
    // has to come from prediction.
    broken.tree.nodes = {MakeInner(-1, false, 0, 0.5, 1, 7, {1, 1}), MakeLeaf(0, true, {1, 0})};
    broken.tree.is_built = true;
    const RandomForestClassifier forest = ForestOf({LeafTree({1, 0}), broken}, 2);
    ExpectThrowExactly<std::invalid_argument>([&] { forest.predict_classes({{1.0}}); },
                                              "A node of the decision tree has a child id outside the tree.");
}

}  // namespace
}  // namespace quelm
