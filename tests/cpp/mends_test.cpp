// Inputs at and beyond the limits: rejected training data, thresholds that
// keep every training row on its side, NaN data, counts beyond 32-bit
// squares, and trees edited into broken shapes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/impurity.h"
#include "base/tree_record.h"
#include "growth/draws.h"
#include "literal_search.h"
#include "prediction/flat_tree.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::Bits;
using testing_support::ExpectRowsReachTheirLeaves;
using testing_support::ExpectSameTree;
using testing_support::GrowTreeLiteral;
using testing_support::ExpectThrowExactly;
using testing_support::ExpectWellFormed;
using testing_support::MakeInner;
using testing_support::MakeLeaf;

// Trains and walks trees on inputs at the edge of what is accepted and compares the outcome with
// values worked out in the tests. The rejection tests first grow a good tree, then make the
// failing call and check that the earlier state survived, so the order of those two calls matters.
// The threshold, NaN and overflow tests grow trees whose shape can be derived by hand. The
// broken-tree tests skip training and assemble node lists directly. Thresholds and impurities are
// mostly compared through their bits, so a difference in the last place counts as a failure.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Feature 2 is 1 exactly where the label is 0, so a search over all three features separates the
// labels with one split and gives a root and two leaves. Features 0 and 1 rise and fall with the
// row number and need more splits.
const FeatureMatrix kSixRows = {{0, 5, 1}, {1, 4, 1}, {2, 3, 0}, {3, 2, 0}, {4, 1, 1}, {5, 0, 0}};
const LabelVector kSixLabels = {0, 0, 1, 1, 0, 1};

// One unusable training set and the exact message that both BuildTree and GrowTree must give for
// it.
struct LimitCase {
    std::string name;
    FeatureMatrix X;
    LabelVector y;
    std::string message;
};

std::vector<LimitCase> LimitCases() {
    const std::string no_rows = "The training samples must hold at least one row.";
    const std::string few_labels = "Fewer class labels than training rows were given.";
    const std::string short_row = "A training row is shorter than the first row.";
    const std::string big_label = "Class label too large: the largest label + 1 must fit a 32-bit int.";
    // The label limit is about the label count, which is the largest label + 1: a label of 2^31 -
    // 1 would need a count of 2^31. In the last case that label stands past the single row, so
    // labels without a row have to be checked as well.
    return {
        {"no rows, no labels", {}, {}, no_rows},
        {"no rows, some labels", {}, {0, 1}, no_rows},
        {"no labels", {{1.0}, {2.0}}, {}, few_labels},
        {"fewer labels than rows", {{1.0}, {2.0}, {3.0}}, {0, 1}, few_labels},
        {"second row shorter", {{1.0, 2.0}, {3.0}}, {0, 1}, short_row},
        {"last row empty", {{1.0}, {2.0}, {}}, {0, 1, 0}, short_row},
        {"largest label 2^31 - 1", {{1.0}, {2.0}}, {0, kIntMax}, big_label},
        {"largest label beyond the rows", {{1.0}}, {0, kIntMax}, big_label},
    };
}

TEST(InputLimits, BuildTreeRejectsBeforeAnythingChanges) {
    TreeParams p;
    // With one feature tried out of three the growth shuffles the feature list, so the build draws
    // from the generator and the comparison of generators below can notice a stray draw.
    p.max_features = 1;
    for (const LimitCase& c : LimitCases()) {
        DecisionTreeClassifier clf(p);
        clf.BuildTree(kSixRows, kSixLabels);
        // The copy is taken after the good build and before the failing one. Taken earlier, it
        // would hold an empty tree and a generator without the draws of the first build.
        const DecisionTreeClassifier before = clf;
        ExpectThrowExactly<std::invalid_argument>([&] { clf.BuildTree(c.X, c.y); }, c.message, c.name);
        ExpectSameTree(clf.tree, before.tree, c.name);
        EXPECT_TRUE(clf.generator == before.generator) << c.name;
        EXPECT_EQ(clf.params.max_features, before.params.max_features) << c.name;
        EXPECT_EQ(clf.predict_classes(kSixRows), kSixLabels) << c.name;
    }
}

TEST(InputLimits, GrowTreeRejectsBeforeAnythingChanges) {
    std::vector<LimitCase> cases = LimitCases();
    const std::string bad_index = "A sample index is outside the training rows.";
    struct IndexCase {
        std::string name;
        std::vector<std::int32_t> indices;
    };
    // The label count passed is 2 throughout, so a label of 2^31 - 1 breaks two rules at once. The
    // expected message settles the order: the size of the label is reported before its relation to
    // the given count.
    for (const LimitCase& c : cases) {
        DecisionTreeClassifier clf;
        Generator rng(42);
        GrowTree(clf, kSixRows, kSixLabels, {}, 2, &rng);
        const DecisionTree before = clf.tree;
        ExpectThrowExactly<std::invalid_argument>([&] { GrowTree(clf, c.X, c.y, {}, 2, &rng); }, c.message, c.name);
        ExpectSameTree(clf.tree, before, c.name);
    }
    // A label count below a label would make every count array too short.
    for (const bool reference : {false, true}) {
        const std::string name = reference ? "label count too small, reference growth" : "label count too small";
        DecisionTreeClassifier clf;
        Generator rng(42);
        GrowTree(clf, kSixRows, kSixLabels, {}, 2, &rng);
        const DecisionTree before = clf.tree;
        // Differs from kSixLabels in row 3 alone, where label 2 needs a count of at least 3.
        const LabelVector three_labels = {0, 0, 1, 2, 0, 1};
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                // The oracle must refuse the same input with the same message, or the two growths
                // could not be compared on rejected data.
                if (reference) {
                    GrowTreeLiteral(clf, kSixRows, three_labels, {}, 2, &rng);
                } else {
                    GrowTree(clf, kSixRows, three_labels, {}, 2, &rng);
                }
            },
            "A class label is not below the label count given to the growth.", name);
        ExpectSameTree(clf.tree, before, name);
    }
    // Valid indices for six rows are 0 to 5, so 6 is the first one outside. It stands second in
    // its list, behind a valid index, so checking the first entry would not be enough.
    for (const IndexCase& c : {IndexCase{"index = row count", {0, 6}}, IndexCase{"negative index", {-1, 2}},
                               IndexCase{"large index", {kIntMax}}}) {
        DecisionTreeClassifier clf;
        Generator rng(42);
        GrowTree(clf, kSixRows, kSixLabels, {}, 2, &rng);
        const DecisionTree before = clf.tree;
        ExpectThrowExactly<std::invalid_argument>([&] { GrowTree(clf, kSixRows, kSixLabels, c.indices, 2, &rng); },
                                                  bad_index, c.name);
        ExpectSameTree(clf.tree, before, c.name);
    }
}

TEST(InputLimits, AcceptedEdges) {
    // More labels than rows, and rows longer than the first.
    DecisionTreeClassifier clf;
    // The first row sets the number of features, so 99.0 is ignored. The third label has no row
    // but still counts towards the largest label: 3 + 1 gives the four entries per node checked
    // below.
    clf.BuildTree({{1.0}, {2.0, 99.0}}, {0, 1, 3});
    EXPECT_EQ(clf.tree.nodes.size(), 3u);
    EXPECT_EQ(clf.tree.nodes[0].value.size(), 4u);
    // Rows without features: nothing to split on, a single leaf.
    DecisionTreeClassifier empty_rows;
    empty_rows.BuildTree({{}, {}, {}}, {0, 1, 1});
    ASSERT_EQ(empty_rows.tree.nodes.size(), 1u);
    EXPECT_EQ(empty_rows.tree.nodes[0].value, (std::vector<std::int32_t>{1, 2}));
    // The single leaf holds the counts 1 and 2, so the majority label 1 is predicted, even for a
    // row without features.
    EXPECT_EQ(empty_rows.predict_classes({{}}), LabelVector{1});
}

// The threshold between the two values of a two-row tree that keeps each row
// on its own side: the midpoint when it lies in [lo, hi), else lo.
double ExpectedThreshold(double lo, double hi) {
    // Values up to and including the threshold go left, so a midpoint equal to hi would pull the
    // upper row to the left. Overflow and NaN need no special case: for DBL_MAX * 0.75 and DBL_MAX
    // the sum is infinity and mid < hi fails, and for -infinity and +infinity it is NaN and both
    // comparisons fail. Either way lo is returned.
    const double mid = (hi + lo) * 0.5;
    return (mid >= lo && mid < hi) ? mid : lo;
}

// A double near `x` whose midpoint with its upper neighbour rounds onto that
// neighbour.
double WhereMidpointRoundsUp(double x) {
    // The exact midpoint of two neighbouring doubles is a tie, and ties round to the one with an
    // even last bit. Even and odd alternate, so a starting point that rounds down is followed by
    // one that rounds up, and eight attempts are ample.
    for (int k = 0; k < 8; ++k, x = std::nextafter(x, kInf)) {
        const double hi = std::nextafter(x, kInf);
        if ((hi + x) * 0.5 == hi) return x;
    }
    ADD_FAILURE() << "no rounding case near " << x;
    return x;
}

// Two feature values with lo < hi and the threshold a tree trained on just these two rows must
// have.
struct PairCase {
    std::string name;
    double lo, hi;
    double threshold;
};

TEST(Midpoint, TrainingRowsStayOnTheirSide) {
    const double up = WhereMidpointRoundsUp(1e10);
    const double up_neg = WhereMidpointRoundsUp(-1e10 - 100.0);
    const double big = DBL_MAX;
    // The pair after the first rounding case starts one double higher, where the even neighbour is
    // the lower one, so its midpoint falls on lo by rounding and not by the fallback. For 1e300
    // and 1.5e300 the sum 2.5e300 is still finite, so the midpoint 1.25e300 stays.
    const std::vector<PairCase> cases = {
        {"ordinary values keep the midpoint", 1.0, 2.0, 1.5},
        {"midpoint rounds onto the upper value near 1e10", up, std::nextafter(up, kInf), up},
        {"midpoint rounds down near 1e10", std::nextafter(up, kInf), std::nextafter(std::nextafter(up, kInf), kInf),
         std::nextafter(up, kInf)},
        {"midpoint rounds onto the upper value near -1e10", up_neg, std::nextafter(up_neg, kInf), up_neg},
        {"sum overflows near DBL_MAX", big * 0.75, big, big * 0.75},
        {"sum overflows near -DBL_MAX", -big, -big * 0.75, -big},
        {"both extremes", -big, big, 0.0},
        {"-inf and +inf", -kInf, kInf, -kInf},
        {"finite and +inf", 5.0, kInf, 5.0},
        {"-inf and finite", -kInf, 5.0, -kInf},
        {"large but no overflow", 1e300, 1.5e300, 1.25e300},
    };
    for (const PairCase& c : cases) {
        // The table is checked against the formula before any training, so a mistake in an entry
        // is not mistaken for a wrong tree.
        ASSERT_EQ(Bits(ExpectedThreshold(c.lo, c.hi)), Bits(c.threshold)) << c.name << " (table entry)";
        // The threshold depends on the values and not on the order in which the rows arrive, so
        // both orders must give the same bits.
        for (const bool reversed : {false, true}) {
            const FeatureMatrix X = reversed ? FeatureMatrix{{c.hi}, {c.lo}} : FeatureMatrix{{c.lo}, {c.hi}};
            const LabelVector y = reversed ? LabelVector{1, 0} : LabelVector{0, 1};
            DecisionTreeClassifier clf;
            clf.BuildTree(X, y);
            const std::string name = c.name + (reversed ? " (reversed)" : "");
            ASSERT_EQ(clf.tree.nodes.size(), 3u) << name;
            EXPECT_EQ(Bits(clf.tree.nodes[0].threshold), Bits(c.threshold))
                << name << ": " << clf.tree.nodes[0].threshold;
            EXPECT_EQ(clf.predict_classes(X), y) << name;
            ExpectRowsReachTheirLeaves(clf.tree, X, y, {}, name);
        }
    }
}

TEST(Midpoint, RandomPairsAcrossMagnitudes) {
    // The seed is fixed, but standard distributions may produce different numbers in different
    // libraries. Checks on this data must therefore hold for whatever pairs come out, as the loose
    // bound at the end does.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-30, 1023);
    int rounded_up = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        // The exponent is at most 1022 after the subtraction, so lo stays below 2^1023 in
        // magnitude, and even the far upper value of 1.5 * lo + 1 is finite. The sum of the two
        // can still overflow, which the expected threshold covers.
        double lo = std::ldexp(mantissa(rng), exponent(rng) - 1);
        if (rng() % 2) lo = -lo;
        // The upper value a few units in the last place above, or far above.
        double hi = lo;
        const int steps = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < steps; ++k) hi = std::nextafter(hi, kInf);
        if (rng() % 4 == 0) hi = lo + std::fabs(lo) * 0.5 + 1.0;
        // For small values a few steps are too close together: three steps above 1.0 are about
        // 7e-16. From 2^27 on, one step is 2^-25, about 3e-8, and the pair is kept.
        if (!(hi - lo > 2e-8) || std::isinf(hi)) continue;  // no candidate at all
        DecisionTreeClassifier clf;
        const FeatureMatrix X = {{hi}, {lo}};
        clf.BuildTree(X, {1, 0});
        ASSERT_EQ(clf.tree.nodes.size(), 3u) << lo << " " << hi;
        EXPECT_EQ(Bits(clf.tree.nodes[0].threshold), Bits(ExpectedThreshold(lo, hi))) << lo << " " << hi;
        EXPECT_EQ(clf.predict_classes(X), (LabelVector{1, 0})) << lo << " " << hi;
        rounded_up += (hi + lo) * 0.5 == hi;
    }
    // Without this bound the test could pass while the trials skipped or missed the pairs it is
    // meant for.
    EXPECT_GT(rounded_up, 20);  // the rounding case is exercised
}

TEST(Midpoint, ConsecutiveDoublesAsTrainingRows) {
    // Every pair of neighbours is a candidate with a gap far above 1e-8; with
    // alternating labels every division is used and all leaves are pure.
    // Near the largest double every neighbouring sum overflows instead.
    for (const double start : {1e10, -1e10, DBL_MAX, -DBL_MAX}) {
        FeatureMatrix X;
        LabelVector y;
        double v = start;
        for (int i = 0; i < 24; ++i) {
            X.push_back({v});
            y.push_back(i % 2);
            // The next double above DBL_MAX is infinity, so the extreme starts shrink towards zero
            // in steps of 0.1 percent instead. The last of the 24 values is still 0.977 of the
            // start, so the sum of two neighbours exceeds the largest double. Near 1e10 one step
            // is about 1.9e-6.
            v = std::fabs(start) == DBL_MAX ? start * (1.0 - 1e-3 * (i + 1)) : std::nextafter(v, kInf);
        }
        DecisionTreeClassifier clf;
        clf.BuildTree(X, y);
        std::ostringstream name_stream;
        name_stream << "from " << start;
        const std::string name = name_stream.str();
        ExpectWellFormed(clf.tree, 2, name);
        ExpectRowsReachTheirLeaves(clf.tree, X, y, {}, name);
        EXPECT_EQ(clf.predict_classes(X), y) << name;
    }
}

// Rows with NaN and infinite values in many places.
void NaNData(std::uint32_t seed, std::size_t rows, FeatureMatrix& X, LabelVector& y) {
    std::mt19937 rng(seed);
    X.assign(rows, std::vector<double>(4));
    y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t f = 0; f < 4; ++f) {
            // r decides the kind of value. NaN takes 30 percent of feature 0 and ten points more
            // for each further feature, up to 60 percent of feature 3. The infinities take r == 9,
            // which the NaN range does not reach. What remains is 0 to 5, so ties are frequent.
            const std::uint32_t r = rng() % 10;
            double v = static_cast<double>(rng() % 6);
            if (r < 3 + f) v = kNaN;  // feature 3 is mostly NaN
            if (r == 9) v = (rng() % 2) ? kInf : -kInf;
            X[i][f] = v;
        }
        y[i] = static_cast<std::int32_t>(rng() % 3);
    }
    for (std::size_t i = 0; i < rows; ++i) X[i].push_back(kNaN);  // one column of NaN only
}

TEST(NaNData, EveryTrainingRowReachesALeafThatCountsIt) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        FeatureMatrix X;
        LabelVector y;
        // The sizes run from 100 rows for seed 1 to 760 for seed 12, while the lines below vary
        // the number of tried features, the smallest leaf from 1 to 4 and the impurity measure.
        NaNData(seed, 40 + 60 * seed, X, y);
        TreeParams p;
        p.max_features = seed % 3 == 0 ? 2 : 5;
        p.min_samples_leaf = 1 + static_cast<std::int32_t>(seed % 4);
        p.impurity_measure = seed % 2 ? ImpurityMeasure::kGini : ImpurityMeasure::kEntropy;
        DecisionTreeClassifier clf(p);
        clf.BuildTree(X, y);
        const std::string name = "seed " + std::to_string(seed);
        ExpectWellFormed(clf.tree, 3, name);
        ExpectRowsReachTheirLeaves(clf.tree, X, y, {}, name);
        for (const Node& node : clf.tree.nodes) {
            if (!node.is_leaf) {
                // Column 4 holds the same missing value in every row, so no division of it can
                // separate two rows.
                EXPECT_NE(node.split_feature, 4) << name << ": split on the all-NaN column";
                // A comparison with a NaN threshold is false for any value, so such a split would
                // send all rows one way.
                EXPECT_FALSE(std::isnan(node.threshold)) << name;
            }
        }

        // The same through GrowTree with a bootstrap list.
        std::mt19937 pick(seed);
        std::vector<std::int32_t> indices(X.size());
        // Drawing with replacement repeats some rows and can leave others out. The leaf counts
        // then refer to drawn entries, which is why the same list is handed to the check further
        // down.
        for (auto& index : indices) index = static_cast<std::int32_t>(pick() % X.size());
        DecisionTreeClassifier grown(p);
        Generator rng(seed);
        GrowTree(grown, X, y, indices, 3, &rng);
        ExpectWellFormed(grown.tree, 3, name + " bootstrap");
        ExpectRowsReachTheirLeaves(grown.tree, X, y, indices, name + " bootstrap");
    }
}

// The split of present from missing values has threshold +infinity: values
// never seen in training, above the largest one, stay with the present rows.
TEST(NaNData, ANaNValueIsSplitFromTheNumbers) {
    DecisionTreeClassifier clf;
    const FeatureMatrix X = {{1.0}, {kNaN}, {2.0}, {kNaN}};
    clf.BuildTree(X, {0, 1, 0, 1});
    ASSERT_EQ(clf.tree.nodes.size(), 3u);
    EXPECT_EQ(Bits(clf.tree.nodes[0].threshold), Bits(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(clf.predict_classes(X), (LabelVector{0, 1, 0, 1}));
    // Few rows walk node by node, many through the flattened tree's lanes,
    // and a tree record walks as a loaded model does.
    const std::vector<double> unseen = {2.5, 1000.0, -7.0, DBL_MAX, kNaN};
    // Leaf 1 is the left child and leaf 2 the right one. Each number, DBL_MAX included, is at most
    // +infinity and goes left; a NaN fails that comparison and goes right.
    const std::vector<std::int32_t> expected_leaves = {1, 1, 1, 1, 2};
    FeatureMatrix few;
    for (const double v : unseen) few.push_back({v});
    EXPECT_EQ(clf.tree.find_leaves(few), expected_leaves);
    FeatureMatrix many;
    std::vector<std::int32_t> many_leaves;
    for (int k = 0; k < 40; ++k) {
        many.push_back(few[static_cast<std::size_t>(k) % few.size()]);
        many_leaves.push_back(expected_leaves[static_cast<std::size_t>(k) % few.size()]);
    }
    EXPECT_EQ(clf.tree.find_leaves(many), many_leaves);
    const TreeRecord record = testing_support::RecordOfTree(clf.tree, 2);
    const FlatTree flat(record);
    // The test ends here if flattening reports a malformed tree, before LeavesOf walks it.
    ASSERT_TRUE(flat.well_formed());
    std::vector<double> packed(FlatTree::PackedSize(unseen.size(), 1), 0.0);
    // LeavesOf takes rows in a packed layout, so each value is placed through PackedIndex instead
    // of assuming that row k lies at position k.
    for (std::size_t k = 0; k < unseen.size(); ++k) packed[FlatTree::PackedIndex(k, 0, 1)] = unseen[k];
    std::vector<std::int32_t> leaves(unseen.size());
    flat.LeavesOf(packed.data(), unseen.size(), 1, leaves.data());
    EXPECT_EQ(leaves, expected_leaves);
    for (std::size_t k = 0; k < unseen.size(); ++k) {
        EXPECT_EQ(FindLeaf(record, &unseen[k], 1), expected_leaves[k]) << unseen[k];
    }
}

TEST(Overflow, GiniOfCountsWhoseSquaresExceed32Bits) {
    struct Case {
        std::vector<std::int32_t> counts;
        std::int32_t n;
    };
    // 46341 is the smallest count whose square, 2147488281, exceeds 2^31 - 1, and the square of
    // 65536 is 2^32, which leaves 0 in 32 bits. With 23171 and 23170 the squares and their sum
    // fit, and the square of n alone does not.
    for (const Case& c : {Case{{46341, 0}, 46341}, Case{{23171, 23170}, 46341}, Case{{0, 65536}, 65536},
                          Case{{kIntMax, 0}, kIntMax}, Case{{1073741824, 1073741823}, kIntMax},
                          Case{{715827882, 715827882, 715827883}, kIntMax}}) {
        double s = 0.0;
        // The products are exact in 64 bits and are added as doubles in label order. A bitwise
        // comparison needs this same order, because each addition may round.
        for (const std::int32_t k : c.counts) s = s + static_cast<double>(static_cast<std::int64_t>(k) * k);
        const double expected = 1.0 - s / static_cast<double>(static_cast<std::int64_t>(c.n) * c.n);
        EXPECT_EQ(Bits(GiniImpurity(c.counts, c.n, static_cast<std::int32_t>(c.counts.size()))), Bits(expected))
            << ::testing::PrintToString(c.counts);
        EXPECT_GE(expected, 0.0);
    }
    EXPECT_EQ(Bits(GiniImpurity({46341, 0}, 46341, 2)), Bits(0.0));
}

TEST(Overflow, TreeOf46341Rows) {
    const std::int32_t n = 46341;
    FeatureMatrix X(static_cast<std::size_t>(n));
    LabelVector y(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        // The values fall from 46341 to 1. The first 23170 rows, down to value 23172, have label 1
        // and the others, from 23171 down, label 0. One split at 23171.5 therefore separates them.
        X[static_cast<std::size_t>(i)] = {static_cast<double>(n - i)};
        y[static_cast<std::size_t>(i)] = i < 23170 ? 1 : 0;
    }
    DecisionTreeClassifier clf;
    clf.BuildTree(X, y);
    ASSERT_EQ(clf.tree.nodes.size(), 3u);
    const Node& root = clf.tree.nodes[0];
    EXPECT_EQ(root.n_samples, n);
    EXPECT_EQ(root.value, (std::vector<std::int32_t>{23171, 23170}));
    const double s = static_cast<double>(std::int64_t{23171} * 23171) + static_cast<double>(std::int64_t{23170} * 23170);
    EXPECT_EQ(Bits(root.impurity), Bits(1.0 - s / static_cast<double>(std::int64_t{n} * n)));
    EXPECT_EQ(Bits(root.threshold), Bits(23171.5));
    EXPECT_EQ(Bits(clf.tree.nodes[1].impurity), Bits(0.0));
}

TEST(Overflow, HugeMinSamplesLeafMakesTheRootALeaf) {
    // Twice these values does not fit 32 bits. The root may not be split, so
    // it is searched once: one shuffle of the three features, not two.
    for (const std::int32_t msl : {1 << 30, (1 << 30) + 1, kIntMax}) {
        TreeParams p;
        p.max_features = 1;
        p.min_samples_leaf = msl;
        DecisionTreeClassifier clf(p);
        clf.BuildTree(kSixRows, kSixLabels);
        ASSERT_EQ(clf.tree.nodes.size(), 1u) << msl;
        EXPECT_EQ(clf.tree.nodes[0].value, (std::vector<std::int32_t>{3, 3})) << msl;
        // Replays the expected draws on a fresh generator with seed 42, which must also be the
        // classifier's default. Equal states afterwards mean that the build drew exactly one
        // shuffle.
        Generator expected(42);
        std::vector<std::int32_t> list = {0, 1, 2};
        ShuffleFeatures(list, expected);
        EXPECT_TRUE(clf.generator == expected) << msl;
    }
}

TEST(Overflow, ExtremeParametersDoNotOverflow) {
    TreeParams p;
    p.max_depth = kIntMax;
    // The smallest int is written as a difference because 2147483648 does not fit an int. Such
    // minimums forbid no split, so the tree gets its usual three nodes.
    p.min_samples_split = -2147483647 - 1;
    p.min_samples_leaf = -2147483647 - 1;
    DecisionTreeClassifier clf(p);
    clf.BuildTree(kSixRows, kSixLabels);
    EXPECT_EQ(clf.tree.nodes.size(), 3u);
}

struct BrokenCase {
    std::string name;
    std::vector<Node> nodes;
    FeatureMatrix rows;
    std::string message;
};

TEST(BrokenTrees, PredictionThrowsInsteadOfReadingOutside) {
    const std::string no_nodes = "The decision tree has no nodes.";
    const std::string bad_child = "A node of the decision tree has a child id outside the tree.";
    const std::string negative_feature = "A node of the decision tree tests a negative feature index.";
    const std::string short_row = "A row has fewer features than the decision tree tests.";
    const std::string cycle = "The child links of the decision tree form a cycle.";
    // Builds a root with threshold 0.5 and leaves open the three parts that the cases break. Node
    // ids are positions in the list, so with two leaves behind the root the valid ids are 0 to 2.
    auto root = [](std::int32_t feature, std::int32_t left, std::int32_t right) {
        return MakeInner(-1, false, feature, 0.5, left, right, {1, 1});
    };
    const Node leaf_l = MakeLeaf(0, true, {1, 0});
    const Node leaf_r = MakeLeaf(0, false, {0, 1});
    // The row decides which link is followed: 0.0 goes left and 1.0 goes right, so it must lead
    // into the broken side. In the cycle below the root, nodes 1 and 2 point at each other with
    // both children, so any value would circle. The last case has a sound first row, so the width
    // of later rows must be checked too.
    const std::vector<BrokenCase> cases = {
        {"no nodes", {}, {{0.0}}, no_nodes},
        {"left child past the end", {root(0, 3, 2), leaf_l, leaf_r}, {{0.0}}, bad_child},
        {"right child past the end", {root(0, 1, 99), leaf_l, leaf_r}, {{1.0}}, bad_child},
        {"negative child id", {root(0, -1, 2), leaf_l, leaf_r}, {{0.0}}, bad_child},
        {"most negative child id", {root(0, 1, -2147483647 - 1), leaf_l, leaf_r}, {{1.0}}, bad_child},
        {"negative split feature", {root(-1, 1, 2), leaf_l, leaf_r}, {{0.0, 1.0}}, negative_feature},
        {"split feature past the row", {root(2, 1, 2), leaf_l, leaf_r}, {{0.0, 1.0}}, short_row},
        {"huge split feature", {root(kIntMax, 1, 2), leaf_l, leaf_r}, {{0.0}}, short_row},
        {"short row on a sound tree", {root(1, 1, 2), leaf_l, leaf_r}, {{0.0}}, short_row},
        {"empty row at an inner root", {root(0, 1, 2), leaf_l, leaf_r}, {{}}, short_row},
        {"root is its own child", {root(0, 0, 2), leaf_l, leaf_r}, {{0.0}}, cycle},
        {"cycle below the root",
         {root(0, 1, 2), MakeInner(0, true, 0, 0.5, 2, 2, {1, 0}), MakeInner(0, false, 0, 0.5, 1, 1, {0, 1})},
         {{0.0}},
         cycle},
        {"right child back to the root", {root(0, 1, 0), leaf_l, leaf_r}, {{1.0}}, cycle},
        {"second row fails", {root(1, 1, 2), leaf_l, leaf_r}, {{0.0, 0.0}, {0.0}}, short_row},
    };
    for (const BrokenCase& c : cases) {
        DecisionTreeClassifier clf;
        clf.tree.nodes = c.nodes;
        // Set by hand because no build ran. An empty node list must be reported as such even with
        // the flag set.
        clf.tree.is_built = true;
        ExpectThrowExactly<std::invalid_argument>([&] { clf.tree.find_leaves(c.rows); }, c.message,
                                                  c.name + " (find_leaves)");
        ExpectThrowExactly<std::invalid_argument>([&] { clf.predict_classes(c.rows); }, c.message,
                                                  c.name + " (predict_classes)");
    }
}

TEST(BrokenTrees, ALongChainIsNotACycle) {
    // Every inner node sends values above its threshold right, to the next
    // inner node: the deepest walk passes every inner node once.
    const std::int32_t depth = 60;
    std::vector<Node> nodes;
    for (std::int32_t d = 0; d < depth; ++d) {
        // Inner node d has id 2d, its leaf 2d + 1 and the next inner node 2d + 2. With 60 inner
        // nodes the last leaf gets id 120, and its parent is 118.
        const std::int32_t id = 2 * d;
        nodes.push_back(MakeInner(d == 0 ? -1 : id - 2, false, 0, static_cast<double>(d), id + 1, id + 2, {1, 1}));
        nodes.push_back(MakeLeaf(id, true, {1, 0}));
    }
    nodes.push_back(MakeLeaf(2 * depth - 2, false, {0, 1}));
    DecisionTreeClassifier clf;
    clf.tree.nodes = nodes;
    clf.tree.is_built = true;
    // 1000.0 exceeds each threshold from 0 to 59 and NaN fails each comparison, so both end in
    // leaf 120. -1.0 leaves at the root into leaf 1.
    EXPECT_EQ(clf.tree.find_leaves({{1000.0}, {-1.0}, {kNaN}}),
              (std::vector<std::int32_t>{2 * depth, 1, 2 * depth}));
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

// Requests larger than the machine's memory fail as std::bad_alloc before
// anything is allocated, instead of being granted by overcommit and ending
// the process once touched; the trained state stays.
TEST(MemoryLimits, HugeRequestsFailCleanly) {
    DecisionTreeClassifier clf;
    clf.BuildTree(kSixRows, kSixLabels);
    const DecisionTree before = clf.tree;
    // The largest label that passes the label check, since 2^31 - 2 + 1 still fits an int. The
    // class counts of a single node would then take about 8.6 GB, at four bytes each.
    const LabelVector huge_label = {0, 0, 1, 1, 0, kIntMax - 1};
    EXPECT_THROW(clf.BuildTree(kSixRows, huge_label), std::bad_alloc);
    ExpectSameTree(clf.tree, before, "label 2^31 - 2");

    // Ten samples of 2^31 - 1 draws would take 86 GB.
    RandomForestClassifier forest(10, TreeParams(), 1, -1);
    forest.BuildForest(kSixRows, kSixLabels);
    const LabelVector predicted = forest.predict_classes(kSixRows);
    forest.max_samples = kIntMax;
    EXPECT_THROW(forest.BuildForest(kSixRows, kSixLabels), std::bad_alloc);
    // The failed build must leave the requested setting as the caller wrote it, and the forest of
    // the first build must go on predicting as before.
    EXPECT_EQ(forest.max_samples, kIntMax);
    EXPECT_EQ(forest.predict_classes(kSixRows), predicted);
}

}  // namespace
}  // namespace quelm
