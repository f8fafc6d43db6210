// The presorted search dismisses Gini candidates by a bound instead of
// computing their impurity; these tests show that the bound's margin covers
// the rounding of the impurity sums even where many labels are present, and
// that the search still equals the literal one on nodes of many labels with
// near-ties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/impurity.h"
#include "growth/presorted_splitter.h"
#include "literal_search.h"
#include "quelm/decision_tree_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::ExpectSameTree;
using testing_support::GrowTreeLiteral;

// One division of a node: the class counts of both sides.
struct Division {
    std::string name;
    std::vector<std::int32_t> left;
    std::vector<std::int32_t> right;
};

std::int64_t Sum(const std::vector<std::int32_t>& counts) {
    std::int64_t total = 0;
    for (const std::int32_t c : counts) total += c;
    return total;
}

std::int64_t SquareSum(const std::vector<std::int32_t>& counts) {
    std::int64_t total = 0;
    for (const std::int32_t c : counts) total += static_cast<std::int64_t>(c) * c;
    return total;
}

// Sides whose sums of squares lie in [2^61, 2^62), where a double's spacing
// is 512: one label of 1.6e9 entries, then `n_small` labels of 127 entries
// each (127^2 = 257 mod 512), so that every addition rounds up by 255.
Division RoundingUpEveryTime(std::int32_t n_small) {
    Division d{"every addition rounds up, " + std::to_string(n_small) + " labels", {}, {}};
    d.left.assign(static_cast<std::size_t>(n_small) + 3, 0);
    d.right = d.left;
    d.left[0] = 1'600'000'000;
    for (std::int32_t k = 1; k <= n_small; ++k) d.left[static_cast<std::size_t>(k)] = 127;
    const std::int64_t rest = std::int64_t{2147483647} - Sum(d.left);
    d.right[static_cast<std::size_t>(n_small) + 1] = static_cast<std::int32_t>(rest / 3);
    d.right[static_cast<std::size_t>(n_small) + 2] = static_cast<std::int32_t>(rest - rest / 3);
    return d;
}

Division RandomCounts(std::uint32_t seed, std::int32_t n_labels, std::int32_t largest) {
    std::mt19937 g(seed);
    Division d{"random counts, seed " + std::to_string(seed), {}, {}};
    for (std::int32_t k = 0; k < n_labels; ++k) {
        d.left.push_back(static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(largest)));
        d.right.push_back(static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(largest)));
    }
    d.left[0] += 1;
    d.right[0] += 1;
    return d;
}

TEST(GiniDismissalMargin, CoversTheRoundingOfTheWeightedImpurity) {
    const std::vector<Division> divisions = {
        RoundingUpEveryTime(40'000),
        RoundingUpEveryTime(2),
        RoundingUpEveryTime(1'000),
        RandomCounts(1, 50'000, 40'000),
        RandomCounts(2, 2, 1'000'000'000),
        RandomCounts(3, 30'000, 70'000),
        {"two labels, small", {3, 1}, {1, 5}},
    };
    for (const Division& d : divisions) {
        const auto n_labels = static_cast<std::int32_t>(d.left.size());
        const std::int64_t n_left = Sum(d.left);
        const std::int64_t n_right = Sum(d.right);
        const std::int64_t n64 = n_left + n_right;
        ASSERT_LE(n64, 2147483647) << d.name;
        const auto n = static_cast<std::int32_t>(n64);
        const double computed =
            static_cast<double>(n_left) * GiniImpurity(d.left, static_cast<std::int32_t>(n_left), n_labels) +
            static_cast<double>(n_right) * GiniImpurity(d.right, static_cast<std::int32_t>(n_right), n_labels);
        // n - Q with the sums of squares exact and a 64-bit significand for
        // the rest: far more precise than the errors measured here.
        const long double exact = static_cast<long double>(n) -
                                  static_cast<long double>(SquareSum(d.left)) / static_cast<long double>(n_left) -
                                  static_cast<long double>(SquareSum(d.right)) / static_cast<long double>(n_right);
        const long double error = std::fabs(static_cast<long double>(computed) - exact);
        // Half the margin: the other half is left to the comparison of Q.
        EXPECT_LE(error, static_cast<long double>(GiniDismissalMargin(n, n_labels)) / 2) << d.name;
    }
    // A margin of a fixed number of ulps of n would not do: with 40,000
    // labels the sum's own error exceeds 2^-39 n.
    const Division many = RoundingUpEveryTime(40'000);
    const std::int32_t n_left = static_cast<std::int32_t>(Sum(many.left));
    const double left_part = static_cast<double>(n_left) *
                             GiniImpurity(many.left, n_left, static_cast<std::int32_t>(many.left.size()));
    const long double left_exact = static_cast<long double>(n_left) -
                                   static_cast<long double>(SquareSum(many.left)) / static_cast<long double>(n_left);
    EXPECT_GT(std::fabs(static_cast<long double>(left_part) - left_exact), std::ldexp(2147483647.0L, -39));
}

// Nodes holding tens of thousands of labels, two entries each. Along the
// paired feature every division keeps the pairs whole, so every candidate
// has the same exact quality and the computed impurities differ only by
// rounding: near-ties settled by the last bits. The other features mirror
// it, break pairs or hold few distinct values, so the tie rules between
// features are exercised too.
TEST(GiniDismissalMargin, SearchEqualsTheLiteralOneWithManyLabelsAndNearTies) {
    struct Case {
        std::string name;
        std::int32_t n_labels;
        std::int32_t distinct;  // distinct values of the paired feature
        std::int32_t min_samples_leaf;
        bool bootstrap;
    };
    const std::vector<Case> cases = {
        {"20,000 labels", 20'000, 40, 1, false},
        {"30,000 labels, wide leaves", 30'000, 25, 500, false},
        {"12,000 labels, bootstrap", 12'000, 60, 1, true},
    };
    for (const Case& c : cases) {
        const std::int32_t rows = 2 * c.n_labels;
        std::mt19937 g(static_cast<std::uint32_t>(c.n_labels));
        FeatureMatrix X(static_cast<std::size_t>(rows));
        LabelVector y(static_cast<std::size_t>(rows));
        const std::int32_t per_value = c.n_labels / c.distinct;
        for (std::int32_t r = 0; r < rows; ++r) {
            const std::int32_t label = r / 2;
            const double paired = static_cast<double>(label / per_value);
            X[static_cast<std::size_t>(r)] = {paired, -paired + 1e-8 * static_cast<double>(g() % 3),
                                              static_cast<double>(g() % 7), static_cast<double>(r % 11)};
            y[static_cast<std::size_t>(r)] = label;
        }
        std::vector<std::int32_t> indices;
        if (c.bootstrap) {
            for (std::int32_t r = 0; r < rows; ++r) {
                indices.push_back(static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(rows)));
            }
        }
        TreeParams params;
        params.max_depth = 2;
        params.min_samples_leaf = c.min_samples_leaf;
        DecisionTreeClassifier presorted(params);
        DecisionTreeClassifier literal(params);
        Generator presorted_rng(42);
        Generator literal_rng(42);
        GrowTree(presorted, X, y, indices, c.n_labels, &presorted_rng);
        GrowTreeLiteral(literal, X, y, indices, c.n_labels, &literal_rng);
        ASSERT_GT(presorted.tree.nodes.size(), 1u) << c.name;
        ExpectSameTree(presorted.tree, literal.tree, c.name);
    }
}

}  // namespace
}  // namespace quelm
