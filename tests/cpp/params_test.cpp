// Growth parameters: the resolution of max_features and the two impurity
// functions, including the exact order in which they accumulate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/impurity.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::Bits;
using testing_support::ExpectSameTree;
using testing_support::ExpectThrowExactly;
using testing_support::TreeOfRecord;

// An int of -1 widened with its sign to 64 bits has this value, which is also what a default
// TreeParams holds in max_features.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(TreeParams, DefaultsAndConstructorWidening) {
    const TreeParams defaults;
    EXPECT_EQ(defaults.impurity_measure, ImpurityMeasure::kGini);
    EXPECT_EQ(defaults.max_depth, 2147483647);
    EXPECT_EQ(defaults.min_samples_split, 2);
    EXPECT_EQ(defaults.min_samples_leaf, 1);
    EXPECT_EQ(defaults.max_features, kAllOnes);
    EXPECT_EQ(defaults.max_features_method, MaxFeaturesMethod::kSqrt);
    // The bit patterns are compared because 0.0 == -0.0 is true, so a plain comparison would let a
    // negative zero through.
    EXPECT_EQ(Bits(defaults.min_impurity_split), Bits(0.0));

    const TreeParams p = MakeTreeParams(ImpurityMeasure::kEntropy, 7, 3, 4, -7, MaxFeaturesMethod::kLog2, 0.25);
    EXPECT_EQ(p.impurity_measure, ImpurityMeasure::kEntropy);
    EXPECT_EQ(p.max_depth, 7);
    EXPECT_EQ(p.min_samples_split, 3);
    EXPECT_EQ(p.min_samples_leaf, 4);
    EXPECT_EQ(p.max_features, kAllOnes - 6);  // sign extension of -7
    EXPECT_EQ(p.max_features_method, MaxFeaturesMethod::kLog2);
    EXPECT_EQ(p.min_impurity_split, 0.25);

    EXPECT_EQ(WidenMaxFeatures(-1), kAllOnes);
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int. Widened it is 2^64 - 2^31, which is kAllOnes less 2^31 - 1.
    EXPECT_EQ(WidenMaxFeatures(-2147483647 - 1), kAllOnes - 2147483647u);
    EXPECT_EQ(WidenMaxFeatures(0), 0u);
    EXPECT_EQ(WidenMaxFeatures(2147483647), 2147483647u);
}

// One call of ResolveMaxFeatures on fresh parameters. max_features is given in its widened
// unsigned form, so a negative request appears as a huge number, and expected is checked both as
// the returned count and as the one left in the parameters.
struct ResolveCase {
    std::string name;
    std::uint64_t max_features;
    MaxFeaturesMethod method;
    std::uint64_t n_features;
    std::uint64_t expected;
};

// The table pins two rules. A nonzero max_features ignores the method and is cut to n_features: 50
// on 10 gives 10, 3 on 10 stays 3, and a widened negative is so large that it gives every feature.
// A zero lets the method choose from n_features, rounding down: the square root of 99 gives 9 and
// log2 of 1023 gives 9. A method outside the three known ones gives 0.
std::vector<ResolveCase> ResolveCases() {
    const auto sqrt_m = MaxFeaturesMethod::kSqrt;
    const auto log2_m = MaxFeaturesMethod::kLog2;
    const auto all_m = MaxFeaturesMethod::kAll;
    std::vector<ResolveCase> cases = {
        {"default -1 on 10", WidenMaxFeatures(-1), sqrt_m, 10, 10},
        {"-7 on 10", WidenMaxFeatures(-7), sqrt_m, 10, 10},
        {"most negative on 10", WidenMaxFeatures(-2147483647 - 1), log2_m, 10, 10},
        {"50 on 10", 50, sqrt_m, 10, 10},
        {"11 on 10", 11, sqrt_m, 10, 10},
        {"10 on 10", 10, sqrt_m, 10, 10},
        {"3 on 10 keeps 3", 3, all_m, 10, 3},
        {"1 on 10 keeps 1", 1, log2_m, 10, 1},
        {"-1 on no features", WidenMaxFeatures(-1), sqrt_m, 0, 0},
        {"sqrt of 10", 0, sqrt_m, 10, 3},
        {"log2 of 10", 0, log2_m, 10, 3},
        {"all of 10", 0, all_m, 10, 10},
        {"sqrt of 100", 0, sqrt_m, 100, 10},
        {"sqrt of 99", 0, sqrt_m, 99, 9},
        {"sqrt of 10000", 0, sqrt_m, 10000, 100},
        {"log2 of 1024", 0, log2_m, 1024, 10},
        {"log2 of 1023", 0, log2_m, 1023, 9},
        {"sqrt of 0", 0, sqrt_m, 0, 0},
        {"log2 of 0", 0, log2_m, 0, 0},
        {"all of 0", 0, all_m, 0, 0},
        {"unknown method 3", 0, static_cast<MaxFeaturesMethod>(3), 10, 0},
        {"unknown method 2^32-1", 0, static_cast<MaxFeaturesMethod>(0xFFFFFFFFu), 10, 0},
        {"unknown method ignored for nonzero", 4, static_cast<MaxFeaturesMethod>(3), 10, 4},
    };
    // The small-F tables: [first F, last F] -> count.
    struct Band {
        // Both ends of the range are inclusive, and max_features is 0 for every generated case so
        // that the method decides.
        MaxFeaturesMethod method;
        std::uint64_t first, last, count;
    };
    // The count steps up exactly at perfect squares (4, 9) for the square root and at powers of
    // two (2, 4, 8) for log2, so an error in rounding shows at a band's edge. On one feature the
    // two methods part: the square root gives 1, log2 gives 0.
    const Band bands[] = {{sqrt_m, 1, 3, 1}, {sqrt_m, 4, 8, 2}, {sqrt_m, 9, 15, 3},
                          {log2_m, 1, 1, 0}, {log2_m, 2, 3, 1}, {log2_m, 4, 7, 2}, {log2_m, 8, 15, 3}};
    for (const Band& b : bands) {
        for (std::uint64_t f = b.first; f <= b.last; ++f) {
            cases.push_back({std::string(b.method == sqrt_m ? "sqrt" : "log2") + " band F=" + std::to_string(f), 0,
                             b.method, f, b.count});
        }
    }
    for (std::uint64_t f = 1; f <= 15; ++f) cases.push_back({"all F=" + std::to_string(f), 0, all_m, f, f});
    return cases;
}

TEST(ResolveMaxFeatures, TableOfCasesWritesTheCountBack) {
    for (const ResolveCase& c : ResolveCases()) {
        // Each case needs its own parameters, because the call writes its result into them and a
        // reused object would start the next case from the stored count.
        TreeParams p;
        p.max_features = c.max_features;
        p.max_features_method = c.method;
        EXPECT_EQ(ResolveMaxFeatures(p, c.n_features), c.expected) << c.name;
        EXPECT_EQ(p.max_features, c.expected) << c.name << " (stored)";
    }
}

TEST(ResolveMaxFeatures, LaterGrowthStartsFromTheStoredCount) {
    // The first call turns the 0 into 10 for 100 features. From then on the stored number is
    // treated as a plain request and cut to the width at hand, so one training on 4 features
    // lowers it for the later ones too.
    TreeParams p;
    p.max_features = 0;
    EXPECT_EQ(ResolveMaxFeatures(p, 100), 10u);
    EXPECT_EQ(ResolveMaxFeatures(p, 400), 10u);  // not sqrt(400) = 20
    EXPECT_EQ(ResolveMaxFeatures(p, 4), 4u);     // clamped to F, and 4 is stored now
    EXPECT_EQ(ResolveMaxFeatures(p, 400), 4u);

    TreeParams q;  // -1 resolved to 10 stays 10 on wider rows
    EXPECT_EQ(ResolveMaxFeatures(q, 10), 10u);
    EXPECT_EQ(ResolveMaxFeatures(q, 20), 10u);
}

// Random data of `n_features` columns; the labels depend on a few columns so
// that trees are more than one split deep.
void RandomData(std::uint32_t seed, std::size_t rows, std::size_t n_features, FeatureMatrix& X, LabelVector& y) {
    // The old contents of X and y are replaced. Values are whole numbers from 0 to 9, so columns
    // hold many ties, and each label from 0 to 2 is drawn from the same generator right after its
    // row. Changing the order of the draws changes the data of every test that uses a seed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 9);
    X.assign(rows, std::vector<double>(n_features));
    y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (auto& v : X[i]) v = value(rng);
        y[i] = static_cast<std::int32_t>(rng() % 3);
    }
}

TEST(ResolveMaxFeatures, ClassifierGrowsItsSecondTreeWithTheStoredCount) {
    FeatureMatrix X100, X400;
    LabelVector y100, y400;
    RandomData(1, 30, 100, X100, y100);
    RandomData(2, 40, 400, X400, y400);

    TreeParams sqrt_params;
    sqrt_params.max_features = 0;
    DecisionTreeClassifier clf(sqrt_params);
    clf.BuildTree(X100, y100);
    EXPECT_EQ(clf.params.max_features, 10u);
    clf.BuildTree(X400, y400);
    EXPECT_EQ(clf.params.max_features, 10u);

    // The second tree is the one a classifier asked for 10 features grows,
    // not the one of a fresh sqrt classifier (20 features).
    TreeParams ten = sqrt_params;
    // An equal tree also requires that the second BuildTree of clf draws the same random features
    // as the first one of with_ten, so no generator state may carry over from the training on
    // X100.
    ten.max_features = 10;
    DecisionTreeClassifier with_ten(ten);
    with_ten.BuildTree(X400, y400);
    ExpectSameTree(clf.tree, with_ten.tree, "stored count 10");

    DecisionTreeClassifier fresh(sqrt_params);
    fresh.BuildTree(X400, y400);
    EXPECT_EQ(fresh.params.max_features, 20u);
    // This guards the comparison above: if 10 and 20 features happened to grow the same tree on
    // this data, equality with with_ten would prove nothing. Sizes are compared first, so the loop
    // indexes both node lists within their bounds.
    bool differs = fresh.tree.nodes.size() != clf.tree.nodes.size();
    for (std::size_t k = 0; !differs && k < clf.tree.nodes.size(); ++k) {
        differs = fresh.tree.nodes[k].split_feature != clf.tree.nodes[k].split_feature ||
                  fresh.tree.nodes[k].value != clf.tree.nodes[k].value;
    }
    EXPECT_TRUE(differs) << "the data no longer tells 10 features from 20";
}

// Zero has two meanings here: a request to let the method choose, and a possible result of that
// choice. max_features_resolved tells them apart; without it the second call would apply log2 to
// 16 features and return 4.
TEST(ResolveMaxFeatures, AResolvedZeroIsKeptLikeAnyOtherCount) {
    TreeParams p;
    p.max_features = 0;
    p.max_features_method = MaxFeaturesMethod::kLog2;
    EXPECT_EQ(ResolveMaxFeatures(p, 1), 0u);  // log2 of one feature
    EXPECT_TRUE(p.max_features_resolved);
    EXPECT_EQ(ResolveMaxFeatures(p, 16), 0u);  // not log2(16) = 4

    // A classifier that resolved 0 grows one leaf on wider rows too, as a
    // classifier that resolved 1 keeps trying one feature.
    FeatureMatrix X16;
    LabelVector y16;
    RandomData(3, 30, 16, X16, y16);
    DecisionTreeClassifier clf(p);
    // p was resolved above, so the copy in clf is set back to an unresolved 0. The one-feature
    // training that follows then has to do the resolving itself.
    clf.params.max_features_resolved = false;
    clf.params.max_features = 0;
    clf.BuildTree({{0.0}, {1.0}}, {0, 1});
    EXPECT_EQ(clf.params.max_features, 0u);
    clf.BuildTree(X16, y16);
    EXPECT_EQ(clf.params.max_features, 0u);
    ASSERT_EQ(clf.tree.nodes.size(), 1u);

    // clf.params arrives with its flag already set by the trainings above, so the flag is cleared
    // for the forest as well. Its max_features is still 0 and needs no reset.
    RandomForestClassifier forest(2, clf.params, 1, -1);
    forest.params.max_features_resolved = false;
    forest.BuildForest({{0.0}, {1.0}}, {0, 1});
    forest.BuildForest(X16, y16);
    EXPECT_EQ(forest.params.max_features, 0u);
    for (const TreeRecord& member : forest.trees) EXPECT_EQ(member.n_nodes(), 1u);
}

// Every way a training can fail once the parameters would resolve: after
// each, the classifier holds every field as before, so its next training on
// 16 features is that of a fresh classifier.
TEST(FailedTraining, LeavesEveryFieldAsItWas) {
    // One below the int32 maximum, so that the label count, kHugeLabel + 1 = 2147483647, still
    // fits an int32 and the failure comes from the allocation rather than from an overflow.
    constexpr std::int32_t kHugeLabel = std::numeric_limits<std::int32_t>::max() - 1;
    const FeatureMatrix one_feature = {{0.0}, {1.0}};
    const LabelVector huge_labels = {0, kHugeLabel};
    // fail runs one training that must throw and checks the exception itself, which leaves the
    // loop below to compare the classifier's state before and after.
    struct Case {
        std::string name;
        std::function<void(DecisionTreeClassifier&)> fail;
    };
    const std::vector<Case> cases = {
        {"BuildTree, count arrays beyond memory",
         [&](DecisionTreeClassifier& c) { EXPECT_THROW(c.BuildTree(one_feature, huge_labels), std::bad_alloc); }},
        {"GrowTree on rows, count arrays beyond memory",
         [&](DecisionTreeClassifier& c) {
             // A local generator feeds this growth, so the classifier's own one takes no part in
             // it.
             Generator g(1);
             EXPECT_THROW(GrowTree(c, one_feature, huge_labels, {}, kHugeLabel + 1, &g), std::bad_alloc);
         }},
        {"a forest tree's growth, count arrays beyond memory",
         [&](DecisionTreeClassifier& c) {
             // The forest's trusted growth still makes the allocation check.
             Generator g(1);
             const TrainingColumns columns(one_feature);
             EXPECT_THROW(GrowCheckedTree(columns, huge_labels, {}, kHugeLabel + 1, c.params, &g), std::bad_alloc);
         }},
        {"BuildTree, unknown measure",
         [&](DecisionTreeClassifier& c) {
             const ImpurityMeasure kept = c.params.impurity_measure;
             c.params.impurity_measure = static_cast<ImpurityMeasure>(5);
             EXPECT_THROW(c.BuildTree(one_feature, {0, 1}), std::invalid_argument);
             // The measure was changed by the test and not by the training, so it is put back;
             // otherwise the next BuildTree in the loop would throw as well.
             c.params.impurity_measure = kept;
         }},
    };
    FeatureMatrix X16;
    LabelVector y16;
    RandomData(4, 40, 16, X16, y16);
    TreeParams sqrt_params;
    sqrt_params.max_features = 0;
    DecisionTreeClassifier fresh(sqrt_params);
    fresh.BuildTree(X16, y16);
    // The failing trainings have one feature, where the square root gives 1. If a failure left
    // that 1 stored, the next tree on 16 features would try 1 feature per split instead of 4 and
    // could differ from this reference.
    ASSERT_EQ(fresh.params.max_features, 4u);
    // A new classifier enters the failure with an unresolved 0, a trained one with a stored 4, a
    // tree and a used generator. Both starting states have to survive.
    for (const bool trained : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = c.name + (trained ? ", trained" : ", new");
            DecisionTreeClassifier clf(sqrt_params);
            if (trained) clf.BuildTree(X16, y16);
            // The snapshot has to be taken after the optional training and before the failure.
            const DecisionTreeClassifier before = clf;
            c.fail(clf);
            EXPECT_EQ(clf.params.max_features, before.params.max_features) << name;
            EXPECT_EQ(clf.params.max_features_resolved, before.params.max_features_resolved) << name;
            EXPECT_TRUE(clf.generator == before.generator) << name;
            ExpectSameTree(clf.tree, before.tree, name);
            // Matching fields may still hide a change elsewhere, so the classifier is trained
            // again and must grow the reference tree. For a trained one this also shows that
            // repeating a training gives the same tree.
            clf.BuildTree(X16, y16);
            ExpectSameTree(clf.tree, fresh.tree, name + ", next training");
        }
    }

    RandomForestClassifier fresh_forest(3, sqrt_params, 2, -1);
    fresh_forest.BuildForest(X16, y16);
    RandomForestClassifier forest(3, sqrt_params, 2, -1);
    EXPECT_THROW(forest.BuildForest(one_feature, huge_labels), std::bad_alloc);
    EXPECT_EQ(forest.params.max_features, 0u);
    EXPECT_FALSE(forest.params.max_features_resolved);
    EXPECT_FALSE(forest.is_built);
    forest.BuildForest(X16, y16);
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
        ExpectSameTree(TreeOfRecord(forest.trees[t]), TreeOfRecord(fresh_forest.trees[t]), "forest tree " + std::to_string(t));
    }
}

// The impurity functions exactly as the accumulation is defined: terms in
// ascending label order, each square formed as an integer and then converted.
double LiteralGini(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        // The count is widened before it is squared, since the square of a large int32 overflows
        // 32 bits but fits an int64.
        const std::int64_t c = counts[static_cast<std::size_t>(k)];
        s = s + static_cast<double>(c * c);
    }
    // One factor is widened first so the product is formed in 64 bits. For counts (3,1) the
    // squares add up to 10 and d is 16, giving 1 - 0.625 = 0.375. n must not be 0, or the quotient
    // would be 0/0.
    const double d = static_cast<double>(static_cast<std::int64_t>(n) * n);
    return 1.0 - s / d;
}

double LiteralEntropy(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        const std::int32_t c = counts[static_cast<std::size_t>(k)];
        // An empty label is skipped because log2(0) is minus infinity, and 0 times that is NaN,
        // which would spoil the whole sum.
        if (c <= 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(n);
        // Terms are subtracted from a positive zero instead of negating the sum at the end, so a
        // pure set gives 0.0 - 1.0 * 0.0 = 0.0 and not -0.0. For (3,1) the sum goes from about
        // 0.311 to 0.811.
        s = s - p * std::log2(p);
    }
    return s;
}

// n is the sum of the first n_labels counts, not of the whole vector: the case (2,2,99) has n = 4.
struct ImpurityCase {
    std::string name;
    std::vector<std::int32_t> counts;
    std::int32_t n;
    std::int32_t n_labels;
    double gini;
    double entropy;
};

TEST(Impurity, ExamplesAndEvenSpreads) {
    const std::vector<ImpurityCase> cases = {
        {"(3,1)", {3, 1}, 4, 2, 0.375, 0.8112781244591328},
        {"(2,2)", {2, 2}, 4, 2, 0.5, 1.0},
        {"(4,0)", {4, 0}, 4, 2, 0.0, 0.0},
        {"(0,4)", {0, 4}, 4, 2, 0.0, 0.0},
        {"(1,1,1,1)", {1, 1, 1, 1}, 4, 4, 0.75, 2.0},
        {"(5,5,5)", {5, 5, 5}, 15, 3, 1.0 - 1.0 / 3.0, std::log2(3.0)},
        {"(1)", {1}, 1, 1, 0.0, 0.0},
        {"(0,7,0)", {0, 7, 0}, 7, 3, 0.0, 0.0},
        // Only the first n_labels counts are read.
        {"(2,2) of (2,2,99)", {2, 2, 99}, 4, 2, 0.5, 1.0},
    };
    for (const ImpurityCase& c : cases) {
        // EXPECT_DOUBLE_EQ allows a few units in the last place, because expected values such as 1
        // - 1/3 are not computed by the same steps as the functions. Bit-exact results are the
        // subject of the accumulation test.
        EXPECT_DOUBLE_EQ(GiniImpurity(c.counts, c.n, c.n_labels), c.gini) << c.name << " gini";
        EXPECT_DOUBLE_EQ(EntropyImpurity(c.counts, c.n, c.n_labels), c.entropy) << c.name << " entropy";
    }
    // A pure set is exactly 0.0, not -0.0.
    EXPECT_EQ(Bits(GiniImpurity({9, 0}, 9, 2)), Bits(0.0));
    EXPECT_EQ(Bits(EntropyImpurity({0, 9}, 9, 2)), Bits(0.0));
}

TEST(Impurity, AccumulationOrderIsExact) {
    // Large counts make every square exceed 2^53, so converting each square
    // rounds; many small labels make the entropy sum order-sensitive.
    std::mt19937 rng(7);
    // These count the trials in which another way of adding gives different bits. Each must end
    // above zero, or the exact comparisons would pass for any order.
    int gini_sum_then_convert_differs = 0;
    int gini_reverse_differs = 0;
    int entropy_reverse_differs = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::int32_t n_labels = 3 + static_cast<std::int32_t>(rng() % 4);
        std::vector<std::int32_t> big(static_cast<std::size_t>(n_labels));
        std::int64_t n_big = 0;
        for (auto& c : big) {
            // Counts run from 100000000 to 349999999. The smallest square is 10^16, above 2^53
            // (about 9.007 * 10^15), and six of the largest counts total 2099999994, which still
            // fits an int32.
            c = 100000000 + static_cast<std::int32_t>(rng() % 250000000);
            n_big += c;
        }
        // The total is narrowed to int32 just below, so a change to the count range or label
        // number that breaks this limit must stop the test here.
        ASSERT_LE(n_big, 2147483647);
        const auto nb = static_cast<std::int32_t>(n_big);
        const double gini = GiniImpurity(big, nb, n_labels);
        EXPECT_EQ(Bits(gini), Bits(LiteralGini(big, nb, n_labels))) << "trial " << trial;

        std::int64_t exact_sum = 0;
        double reverse = 0.0;
        // The index is unsigned, so it is tested before it is decremented; a k >= 0 condition
        // would never end the loop. The exact sum cannot overflow, as it is at most the square of
        // the total, which is below 2^62.
        for (std::size_t k = big.size(); k-- > 0;) {
            exact_sum += static_cast<std::int64_t>(big[k]) * big[k];
            reverse = reverse + static_cast<double>(static_cast<std::int64_t>(big[k]) * big[k]);
        }
        const double d = static_cast<double>(static_cast<std::int64_t>(nb) * nb);
        // The comparison yields 0 or 1, so the counter grows by one for each trial that differs.
        // Both variants share the denominator d with the real function's definition, leaving the
        // numerator's rounding as the one difference.
        gini_sum_then_convert_differs += Bits(1.0 - static_cast<double>(exact_sum) / d) != Bits(gini);
        gini_reverse_differs += Bits(1.0 - reverse / d) != Bits(gini);

        std::vector<std::int32_t> small(7);
        std::int32_t n_small = 0;
        for (auto& c : small) {
            // Counts from 0 to 49 include empty labels now and then, so the skipping of zeros is
            // exercised along with the order.
            c = static_cast<std::int32_t>(rng() % 50);
            n_small += c;
        }
        // With no samples the division by the total would be undefined for entropy. The Gini
        // checks of this trial have already run, so nothing else is lost.
        if (n_small == 0) continue;
        const double entropy = EntropyImpurity(small, n_small, 7);
        EXPECT_EQ(Bits(entropy), Bits(LiteralEntropy(small, n_small, 7))) << "trial " << trial;
        double rev = 0.0;
        for (std::size_t k = small.size(); k-- > 0;) {
            // The same skip as in LiteralEntropy is kept here, so the order of the terms is what
            // sets the two sums apart.
            if (small[k] <= 0) continue;
            const double p = static_cast<double>(small[k]) / n_small;
            rev = rev - p * std::log2(p);
        }
        entropy_reverse_differs += Bits(rev) != Bits(entropy);
    }
    // The cases above must be able to tell the defined order from others.
    EXPECT_GT(gini_sum_then_convert_differs, 0);
    EXPECT_GT(gini_reverse_differs, 0);
    EXPECT_GT(entropy_reverse_differs, 0);
}

TEST(Impurity, SelectionByMeasure) {
    // The selection returns a function pointer, and comparing addresses shows which function was
    // chosen without evaluating it on any counts.
    EXPECT_EQ(SelectImpurity(ImpurityMeasure::kGini), &GiniImpurity);
    EXPECT_EQ(SelectImpurity(ImpurityMeasure::kEntropy), &EntropyImpurity);
    for (const std::uint32_t bad : {2u, 3u, 0xFFFFFFFFu}) {
        ExpectThrowExactly<std::invalid_argument>([&] { SelectImpurity(static_cast<ImpurityMeasure>(bad)); },
                                                  "Unknown impurity measure.", "measure " + std::to_string(bad));
    }
}

}  // namespace
}  // namespace quelm
