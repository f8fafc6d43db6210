// The split search of one node: candidates and the neighbour tolerance, the
// min_samples_leaf admission, tie rules, the threshold, the feature shuffle
// and the final division of the node's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/impurity.h"
#include "growth/draws.h"
#include "literal_search.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::Splitter;

// A splitter over its own copy of the data, set up the way the builder sets
// it up for one node.
struct SearchSetup {
    FeatureMatrix X;
    LabelVector y;
    Generator generator{42};
    std::optional<Splitter> made;

    SearchSetup(FeatureMatrix X_, LabelVector y_) : X(std::move(X_)), y(std::move(y_)) {}

    void Make(std::uint64_t max_features, std::int32_t min_samples_leaf, std::int32_t n_labels,
              ImpurityMeasure measure = ImpurityMeasure::kGini, const std::vector<std::int32_t>& indices = {},
              bool search_past_max_features = false) {
        made.emplace(&X, &y, indices, X.front().size(), max_features, search_past_max_features, min_samples_leaf,
                     n_labels, measure, &generator);
    }
    Splitter& splitter() { return *made; }
    const Splitter& splitter() const { return *made; }

    SplitResult Search(std::int32_t start, std::int32_t end) {
        splitter().NodeInit(start, end);
        return splitter().Search();
    }

    std::vector<std::int32_t> Indices(std::int32_t start, std::int32_t end) const {
        std::vector<std::int32_t> out;
        for (std::int32_t p = start; p < end; ++p) out.push_back(splitter().samples[static_cast<std::size_t>(p)].index);
        return out;
    }
};

FeatureMatrix Column(const std::vector<double>& values) {
    FeatureMatrix X;
    for (const double v : values) X.push_back({v});
    return X;
}

// What every found split must satisfy: the range holds the same rows as
// before, [start, pos) exactly those at most the threshold, the counts and
// impurities of both sides are those of the rows there, and the criterion
// stands at pos.
void ExpectConsistentSplit(const SearchSetup& s, const SplitResult& r, std::int32_t start, std::int32_t end,
                           std::vector<std::int32_t> rows_before, std::int32_t n_labels, const std::string& name) {
    ASSERT_TRUE(r.found) << name;
    ASSERT_GT(r.pos, start) << name;
    ASSERT_LT(r.pos, end) << name;
    std::vector<std::int32_t> rows_after = s.Indices(start, end);
    std::vector<std::int32_t> left(static_cast<std::size_t>(n_labels), 0), right = left;
    for (std::int32_t p = start; p < end; ++p) {
        const std::int32_t row = s.splitter().samples[static_cast<std::size_t>(p)].index;
        const double x = s.X[static_cast<std::size_t>(row)][static_cast<std::size_t>(r.feature)];
        if (p < r.pos) {
            EXPECT_TRUE(x <= r.threshold) << name << ": row " << row << " (" << x << ") left of pos";
            ++left[static_cast<std::size_t>(s.y[static_cast<std::size_t>(row)])];
        } else {
            EXPECT_FALSE(x <= r.threshold) << name << ": row " << row << " (" << x << ") right of pos";
            ++right[static_cast<std::size_t>(s.y[static_cast<std::size_t>(row)])];
        }
    }
    std::sort(rows_before.begin(), rows_before.end());
    std::sort(rows_after.begin(), rows_after.end());
    EXPECT_EQ(rows_after, rows_before) << name;
    EXPECT_EQ(r.value_left, left) << name;
    EXPECT_EQ(r.value_right, right) << name;
    const ImpurityFunction impurity = s.splitter().criterion.impurity;
    EXPECT_EQ(Bits(r.impurity_left), Bits(impurity(left, r.pos - start, n_labels))) << name;
    EXPECT_EQ(Bits(r.impurity_right), Bits(impurity(right, end - r.pos, n_labels))) << name;
    EXPECT_EQ(s.splitter().criterion.pos, r.pos) << name;
    EXPECT_EQ(s.splitter().criterion.left_counts, left) << name;
    EXPECT_EQ(s.splitter().criterion.right_counts, right) << name;
}

struct OneFeatureCase {
    std::string name;
    std::vector<double> values;
    LabelVector labels;
    std::int32_t min_samples_leaf;
    bool found;
    std::int32_t pos;
    double threshold;
};

TEST(SplitSearch, OneFeatureTable) {
    const double tol_edge = 1.0 + 1e-8;  // exactly one tolerance above 1.0
    const double above_edge = std::nextafter(tol_edge, 2.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<OneFeatureCase> cases = {
        {"two values", {1.0, 2.0}, {0, 1}, 1, true, 1, 1.5},
        {"two values reversed", {2.0, 1.0}, {0, 1}, 1, true, 1, 1.5},
        {"gap below tolerance", {0.0, 0.000000005}, {0, 1}, 1, false, 0, 0},
        {"gap exactly the tolerance", {1.0, tol_edge}, {0, 1}, 1, false, 0, 0},
        {"gap just above the tolerance", {1.0, above_edge}, {0, 1}, 1, true, 1, (above_edge + 1.0) * 0.5},
        {"pairs", {0.0, 0.0, 1.0, 1.0}, {0, 0, 1, 1}, 1, true, 2, 0.5},
        {"pairs, mixed labels", {1.0, 0.0, 1.0, 0.0}, {0, 1, 1, 0}, 1, true, 2, 0.5},
        // Neighbours within 1e-8 of each other chain into one group: the only
        // candidate lies after 1.2e-8, although a division after the second
        // value would separate the labels.
        {"chained tolerance", {0.0, 6e-9, 1.2e-8, 1.0}, {0, 0, 1, 1}, 1, true, 3, (1.0 + 1.2e-8) * 0.5},
        {"equal W at two positions: lower wins", {1.0, 2.0, 3.0}, {0, 1, 0}, 1, true, 1, 1.5},
        {"unsorted input", {3.0, 1.0, 2.0}, {1, 0, 0}, 1, true, 2, 2.5},
        {"constant feature", {2.0, 2.0, 2.0}, {0, 1, 0}, 1, false, 0, 0},
        {"pure node still splits", {1.0, 2.0, 3.0}, {1, 1, 1}, 1, true, 1, 1.5},
        {"midpoint sum first", {0.1, 0.7}, {0, 1}, 1, true, 1, (0.7 + 0.1) * 0.5},
        {"negative values", {-3.0, -1.0}, {1, 0}, 1, true, 1, -2.0},
        // Present values left, missing right: every present value, seen in
        // training or not, must stay left.
        {"present values left of missing ones", {2.0, nan, 1.0, nan}, {0, 1, 0, 1}, 1, true, 2, inf},
        {"an infinite value left of missing ones", {inf, nan}, {0, 1}, 1, true, 1, inf},
        {"msl 1", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, 1, true, 5, 5.5},
        {"msl 0 imposes no limit", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, 0, true, 5, 5.5},
        {"negative msl imposes no limit", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, -4, true, 5, 5.5},
        {"msl 2", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, 2, true, 4, 4.5},
        {"msl 3", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, 3, true, 3, 3.5},
        {"msl above half the range", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}, 4, false, 0, 0},
        // msl counts entries, not distinct values: only the groups' borders
        // are candidates, and the one after the third entry is inside a group.
        {"msl against groups", {1, 1, 2, 2, 2, 3}, {0, 0, 1, 1, 1, 0}, 3, false, 0, 0},
        {"msl against groups, admitted", {1, 1, 2, 2, 2, 3}, {0, 0, 1, 1, 1, 0}, 2, true, 2, 1.5},
    };
    for (const OneFeatureCase& c : cases) {
        SearchSetup s(Column(c.values), c.labels);
        const std::int32_t n = static_cast<std::int32_t>(c.values.size());
        const std::int32_t n_labels = *std::max_element(c.labels.begin(), c.labels.end()) + 1;
        s.Make(1, c.min_samples_leaf, n_labels);
        const SplitResult r = s.Search(0, n);
        ASSERT_EQ(r.found, c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(r.feature, 0) << c.name;
        EXPECT_EQ(r.pos, c.pos) << c.name;
        EXPECT_EQ(Bits(r.threshold), Bits(c.threshold)) << c.name << ": " << r.threshold;
        std::vector<std::int32_t> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        ExpectConsistentSplit(s, r, 0, n, all, n_labels, c.name);
    }
}

TEST(SplitSearch, EntropyScoresTheCandidates) {
    // Labels 0,0,1,2 over values 1..4: entropy prefers the division after
    // the second value (W 2.0 against 4.75 and 2.75); its right side {1, 2}
    // has entropy 1.0, where gini would give 0.5.
    SearchSetup s(Column({1, 2, 3, 4}), {0, 0, 1, 2});
    s.Make(1, 1, 3, ImpurityMeasure::kEntropy);
    const SplitResult r = s.Search(0, 4);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.pos, 2);
    EXPECT_EQ(Bits(r.impurity_left), Bits(0.0));
    EXPECT_EQ(Bits(r.impurity_right), Bits(1.0));
}

TEST(SplitSearch, SearchesOnlyItsOwnRange) {
    // Rows 0..7, the node is entries [2, 6); entries outside stay put.
    FeatureMatrix X = Column({5, 4, 3, 2, 1, 0, 9, 8});
    SearchSetup s(X, {0, 1, 1, 1, 0, 0, 1, 0});
    s.Make(1, 1, 2);
    const SplitResult r = s.Search(2, 6);  // rows 2..5: values 3,2,1,0, labels 1,1,0,0
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(Bits(r.threshold), Bits(1.5));
    EXPECT_EQ(r.value_left, (std::vector<std::int32_t>{2, 0}));
    EXPECT_EQ(r.value_right, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(s.Indices(0, 2), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(s.Indices(6, 8), (std::vector<std::int32_t>{6, 7}));
    ExpectConsistentSplit(s, r, 2, 6, {2, 3, 4, 5}, 2, "sub-range");
}

TEST(SplitSearch, RepeatedRowsCountEachTime) {
    // A bootstrap-style list: row 0 three times, row 1 once.
    SearchSetup s(Column({1.0, 2.0}), {0, 1});
    s.Make(1, 1, 2, ImpurityMeasure::kGini, {0, 1, 0, 0});
    const SplitResult r = s.Search(0, 4);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.pos, 3);
    EXPECT_EQ(r.value_left, (std::vector<std::int32_t>{3, 0}));
    EXPECT_EQ(r.value_right, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(s.splitter().criterion.node_counts, (std::vector<std::int32_t>{3, 1}));
}

struct FeatureTieCase {
    std::string name;
    FeatureMatrix X;
    LabelVector y;
    std::int64_t feature;
    std::int32_t pos;
    double threshold;
};

TEST(SplitSearch, FeatureTieRules) {
    const std::vector<FeatureTieCase> cases = {
        {"identical columns: the earlier feature", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {0, 0, 1, 1}, 0, 2, 1.5},
        {"later feature strictly better", {{0, 0}, {1, 1}, {2, 3}, {3, 2}}, {0, 0, 1, 0}, 1, 3, 2.5},
        {"constant first feature is skipped", {{7, 3}, {7, 1}, {7, 2}, {7, 0}}, {1, 0, 1, 0}, 1, 2, 1.5},
        // Feature 0 reaches W 0 at its third position, feature 2 at its first:
        // the earlier feature wins over the lower position.
        {"earlier feature beats lower position",
         {{0, 5, 9}, {1, 5, 9}, {2, 5, 9}, {3, 5, 0}},
         {0, 0, 0, 1},
         0,
         3,
         2.5},
        {"equal W at features 0 and 2, feature 1 worse",
         {{0, 0, 0}, {1, 3, 1}, {2, 1, 2}, {3, 2, 3}},
         {0, 0, 1, 1},
         0,
         2,
         1.5},
    };
    for (const FeatureTieCase& c : cases) {
        SearchSetup s(c.X, c.y);
        const std::int32_t n = static_cast<std::int32_t>(c.X.size());
        s.Make(c.X.front().size(), 1, 2);
        const SplitResult r = s.Search(0, n);
        ASSERT_TRUE(r.found) << c.name;
        EXPECT_EQ(r.feature, c.feature) << c.name;
        EXPECT_EQ(r.pos, c.pos) << c.name;
        EXPECT_EQ(Bits(r.threshold), Bits(c.threshold)) << c.name;
        std::vector<std::int32_t> all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        ExpectConsistentSplit(s, r, 0, n, all, 2, c.name);
    }
}

TEST(SplitSearch, NoGeneratorOutputWhenEveryFeatureIsTried) {
    SearchSetup s({{0, 1, 2}, {1, 0, 2}, {2, 2, 0}}, {0, 1, 1});
    s.Make(3, 1, 2);
    EXPECT_FALSE(s.splitter().sample_features);
    s.Search(0, 3);
    s.Search(0, 3);
    EXPECT_TRUE(s.generator == Generator(42));
    EXPECT_EQ(s.splitter().features, (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(SplitSearch, ShufflesAtEverySearchWhenSamplingFeatures) {
    // Five identical columns that separate the labels perfectly: every tried
    // feature gives W 0, so the winner is the first entry of the shuffled list.
    FeatureMatrix X;
    for (int i = 0; i < 6; ++i) X.push_back(std::vector<double>(5, static_cast<double>(i)));
    SearchSetup s(X, {0, 0, 0, 1, 1, 1});
    s.Make(2, 1, 2);
    EXPECT_TRUE(s.splitter().sample_features);

    Generator expected_g(42);
    std::vector<std::int32_t> expected_list = {0, 1, 2, 3, 4};
    for (int search = 0; search < 4; ++search) {
        ShuffleFeatures(expected_list, expected_g);  // continues from the previous order
        const SplitResult r = s.Search(0, 6);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(s.splitter().features, expected_list) << "search " << search;
        EXPECT_EQ(r.feature, expected_list[0]) << "search " << search;
        EXPECT_TRUE(s.generator == expected_g) << "search " << search;
        if (search == 0) {
            EXPECT_EQ(r.feature, 4);  // (0,1,2,3,4) -> (4,0,2,3,1) for seed 42
        }
    }
}

TEST(SplitSearch, ZeroFeaturesStillShufflesAndFindsNothing) {
    SearchSetup s({{0, 1, 2}, {1, 0, 2}, {2, 2, 0}}, {0, 1, 1});
    s.Make(0, 1, 2);
    EXPECT_TRUE(s.splitter().sample_features);
    EXPECT_FALSE(s.Search(0, 3).found);
    Generator expected_g(42);
    std::vector<std::int32_t> list = {0, 1, 2};
    ShuffleFeatures(list, expected_g);
    EXPECT_TRUE(s.generator == expected_g);
    EXPECT_EQ(s.splitter().features, list);
}

TEST(SplitSearch, FinalPartitionWhenTheWinnerIsNotTheLastFeatureTried) {
    // Both features separate the labels (W 0 at the fifth entry), so the
    // earlier feature 0 wins; feature 1, tried last, sorts the label-1 rows
    // first, and the range must be divided again by feature 0.
    const FeatureMatrix X = {{0, 7}, {5, 0}, {1, 6}, {6, 1}, {2, 5}, {7, 2}, {3, 4}, {8, 3}};
    const LabelVector y = {0, 1, 0, 1, 0, 1, 0, 1};
    SearchSetup s(X, y);
    s.Make(2, 1, 2);
    const SplitResult r = s.Search(0, 8);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.feature, 0);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(Bits(r.threshold), Bits(4.0));
    ExpectConsistentSplit(s, r, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 2, "winner tried first");
    EXPECT_EQ(Bits(r.impurity_left), Bits(0.0));
    EXPECT_EQ(Bits(r.impurity_right), Bits(0.0));
}

TEST(SplitSearch, RangeStaysSortedWhenTheWinnerIsTheLastFeatureTried) {
    const FeatureMatrix X = {{7, 0}, {0, 5}, {6, 1}, {1, 6}, {5, 2}, {2, 7}, {3, 3}, {4, 8}};
    const LabelVector y = {0, 1, 0, 1, 0, 1, 0, 1};
    SearchSetup s(X, y);
    s.Make(2, 1, 2);
    const SplitResult r = s.Search(0, 8);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.feature, 1);
    EXPECT_EQ(r.pos, 4);
    std::vector<double> order;
    for (const std::int32_t row : s.Indices(0, 8)) order.push_back(X[static_cast<std::size_t>(row)][1]);
    EXPECT_EQ(order, (std::vector<double>{0, 1, 2, 3, 5, 6, 7, 8}));
    ExpectConsistentSplit(s, r, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 2, "winner tried last");
}

struct SearchPastCase {
    std::string name;
    FeatureMatrix X;
    LabelVector y;
    std::int32_t min_samples_leaf;
    std::int64_t feature_stopping;   // the split feature when the search stops at max_features; -1: none
    std::int64_t feature_searching;  // when it searches on through the shuffled list
};

// One feature tried per node out of five, which seed 42 shuffles to
// (4, 0, 2, 3, 1): the search past max_features takes the features after the
// first in that order, stops at the first that gives an admissible division
// (not the best of all), and draws exactly as the search that stops.
TEST(SplitSearch, SearchPastMaxFeaturesTable) {
    auto rows = [](const std::vector<std::vector<double>>& columns) {
        FeatureMatrix X(columns.front().size(), std::vector<double>(columns.size()));
        for (std::size_t f = 0; f < columns.size(); ++f) {
            for (std::size_t i = 0; i < X.size(); ++i) X[i][f] = columns[f][i];
        }
        return X;
    };
    const std::vector<double> constant = {3, 3, 3, 3};
    const std::vector<double> perfect = {0, 0, 1, 1};
    const std::vector<double> imperfect = {0, 1, 1, 1};
    const std::vector<SearchPastCase> cases = {
        {"the first drawn feature splits", rows({constant, constant, constant, constant, perfect}), {0, 0, 1, 1}, 1,
         4, 4},
        {"only the last feature in shuffled order splits", rows({constant, perfect, constant, constant, constant}),
         {0, 0, 1, 1}, 1, -1, 1},
        {"the first splitting feature wins over a better later one",
         rows({imperfect, constant, perfect, constant, constant}), {0, 0, 1, 1}, 1, -1, 0},
        {"a drawn feature without an admissible division is passed",
         rows({perfect, constant, constant, constant, {0, 0, 0, 1}}), {0, 0, 1, 1}, 2, -1, 0},
        {"no feature splits", rows({constant, constant, constant, constant, constant}), {0, 0, 1, 1}, 1, -1, -1},
    };
    for (const SearchPastCase& c : cases) {
        std::vector<Generator> after;
        std::vector<std::vector<std::int32_t>> lists;
        for (const bool search_past : {false, true}) {
            const std::string name = c.name + (search_past ? ", searching past" : ", stopping");
            SearchSetup s(c.X, c.y);
            s.Make(1, c.min_samples_leaf, 2, ImpurityMeasure::kGini, {}, search_past);
            const SplitResult r = s.Search(0, 4);
            const std::int64_t expected = search_past ? c.feature_searching : c.feature_stopping;
            ASSERT_EQ(r.found, expected >= 0) << name;
            if (r.found) {
                EXPECT_EQ(r.feature, expected) << name;
                ExpectConsistentSplit(s, r, 0, 4, {0, 1, 2, 3}, 2, name);
            }
            after.push_back(s.generator);
            lists.push_back(s.splitter().features);
        }
        EXPECT_EQ(lists[0], (std::vector<std::int32_t>{4, 0, 2, 3, 1})) << c.name;
        EXPECT_EQ(lists[1], lists[0]) << c.name;
        EXPECT_TRUE(after[0] == after[1]) << c.name;
    }
}

TEST(SplitSearch, AllFeaturesConstantFindsNothing) {
    SearchSetup s({{1, 2}, {1, 2}, {1, 2}}, {0, 1, 0});
    s.Make(2, 1, 2);
    EXPECT_FALSE(s.Search(0, 3).found);
}

TEST(SplitSearch, SingleEntryFindsNothing) {
    SearchSetup s({{1}, {2}}, {0, 1});
    s.Make(1, 1, 2);
    EXPECT_FALSE(s.Search(1, 2).found);
}

}  // namespace
}  // namespace quelm
