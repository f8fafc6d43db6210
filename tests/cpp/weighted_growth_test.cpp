// Weighted growth (GrowCheckedTree with row weights) against a plain weighted
// reference grower, node by node and bit for bit, and the properties that tie
// weights to rows: a whole weight k grows the tree of k copies of the row,
// weight 0 the tree without it, weights all 1 the unweighted tree; and
// min_weight_fraction_leaf, weighted and not.
//
// The reference is deliberately naive: every node's rows are stable-sorted
// per tried feature, every candidate's class weights are summed from scratch
// over its side in the sorted order, and the builder is a direct loop over an
// explicit stack. It shares nothing with the core but the draws
// (UniformIndexDraw through ShuffleFeatures) and the impurity arithmetic as
// the impurity functions document it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/impurity.h"
#include "base/tree_record.h"
#include "growth/draws.h"
#include "growth/grow_tree.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"
#include "reference_support.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::ExpectSameArray;
using testing_support::ExpectSameRecord;
using testing_support::ExpectSameStructure;
using testing_support::ExpectWellFormed;
using testing_support::Pick;
using testing_support::ReferenceThreshold;
using testing_support::RepeatRows;
using testing_support::RepeatedRows;
using testing_support::TreeOfRecord;

// The weighted impurities as documented: squares (or p log2 p) added in
// class order, and 0 for a total that is not positive.
double RefWeightedGini(const std::vector<double>& weights, double total) {
    if (!(total > 0.0)) return 0.0;
    double s = 0.0;
    for (const double w : weights) s = s + w * w;
    return 1.0 - s / (total * total);
}

double RefWeightedEntropy(const std::vector<double>& weights, double total) {
    if (!(total > 0.0)) return 0.0;
    double s = 0.0;
    for (const double w : weights) {
        if (w <= 0.0) continue;
        const double p = w / total;
        s = s - p * std::log2(p);
    }
    return s;
}

double RefTotal(const std::vector<double>& weights) {
    double total = 0.0;
    for (const double w : weights) total += w;
    return total;
}

// How often the situations the comparison guards occurred.
struct WeightedCoverage {
    long shuffled_searches = 0;
    long score_ties = 0;              // a later candidate reached the best score exactly
    long refused_not_positive = 0;    // a side of total weight 0 or less
    long refused_negative_class = 0;  // a class below 0 on a side
    long refused_light = 0;           // a side below min_weight_leaf
    long draws_by_weight = 0;         // too few entries to split, heavy enough to draw
    long zero_weight_rows = 0;        // drawn rows that weight 0 took out
    long negative_trees = 0;
};

// A tree as the reference grows it: the record's arrays and each node's
// impurity.
struct ReferenceTree {
    TreeRecord record;
    std::vector<double> impurities;
};

class WeightedReferenceGrower : private testing_support::ReferenceGrowerBase {
public:
    // `params.max_features` is a count of features, at most their number.
    WeightedReferenceGrower(const FeatureMatrix& X, const LabelVector& y, const std::vector<std::int32_t>& sample_indices,
                            const std::vector<double>& weights, std::int32_t n_labels, const TreeParams& params,
                            Generator* g, WeightedCoverage* coverage)
        : ReferenceGrowerBase(X, y, n_labels, params, params.max_features, g), cov_(coverage) {
        draws_ = testing_support::DrawCounts(X.size(), sample_indices);
        row_weight_.assign(X.size(), 0.0);
        double total = 0.0;
        for (std::size_t row = 0; row < X.size(); ++row) {
            if (draws_[row] == 0) continue;
            if (weights[row] == 0.0) {
                ++cov_->zero_weight_rows;
                draws_[row] = 0;
                continue;
            }
            row_weight_[row] = static_cast<double>(draws_[row]) * weights[row];
            negative_ = negative_ || row_weight_[row] < 0.0;
            total += row_weight_[row];
        }
        cov_->negative_trees += negative_ ? 1 : 0;
        min_weight_leaf_ = params.min_weight_fraction_leaf * total;
        min_entries_ = std::max(1, params.min_samples_leaf);
    }

    ReferenceTree Grow() {
        ReferenceTree tree;
        std::vector<std::int32_t> rows;
        for (std::size_t row = 0; row < X_.size(); ++row) {
            if (draws_[row] > 0) rows.push_back(static_cast<std::int32_t>(row));
        }
        const auto describe = [&](const std::vector<std::int32_t>& node, TreeRecord& out) {
            testing_support::ReferenceNode facts;
            std::vector<std::int32_t> counts(static_cast<std::size_t>(n_labels_), 0);
            for (const std::int32_t row : node) {
                counts[static_cast<std::size_t>(y_[static_cast<std::size_t>(row)])] += draws_[static_cast<std::size_t>(row)];
                facts.n += draws_[static_cast<std::size_t>(row)];
            }
            const std::vector<double> weights = ClassWeights(node.begin(), node.end());
            facts.weight = RefTotal(weights);
            facts.impurity = Impurity(weights, facts.weight);
            for (const std::int32_t c : counts) out.counts.push_back(c);
            for (const double w : weights) out.class_weights.push_back(w);
            tree.impurities.push_back(facts.impurity);
            return facts;
        };
        tree.record = testing_support::GrowReferenceRecord(
            X_, std::move(rows), n_labels_, params_, min_weight_leaf_, describe,
            [this](const std::vector<std::int32_t>& node) { return Search(node); }, [this] { Draws(); },
            cov_->draws_by_weight);
        return tree;
    }

private:
    using Split = testing_support::ReferenceSplit;

    double Impurity(const std::vector<double>& weights, double total) const {
        return params_.impurity_measure == ImpurityMeasure::kGini ? RefWeightedGini(weights, total)
                                                                   : RefWeightedEntropy(weights, total);
    }

    // The class weights of the rows in [first, last), added in that order.
    template <class It>
    std::vector<double> ClassWeights(It first, It last) const {
        std::vector<double> weights(static_cast<std::size_t>(n_labels_), 0.0);
        for (It it = first; it != last; ++it) {
            const auto row = static_cast<std::size_t>(*it);
            weights[static_cast<std::size_t>(y_[row])] += row_weight_[row];
        }
        return weights;
    }

    void Draws() {
        if (features_.Draw()) ++cov_->shuffled_searches;
    }

    Split Search(const std::vector<std::int32_t>& rows) {
        Draws();
        Split best;
        double best_score = std::numeric_limits<double>::infinity();
        std::int32_t n = 0;
        for (const std::int32_t row : rows) n += draws_[static_cast<std::size_t>(row)];
        long merges = 0;
        for (std::size_t j = 0; features_.Tries(j, best.found, params_.search_past_max_features); ++j) {
            const auto f = static_cast<std::size_t>(features_[j]);
            const auto consider = [&](const std::vector<std::int32_t>& sorted, std::size_t q, std::int32_t n_left,
                                      double lo, double hi) {
                if (n_left < min_entries_ || n - n_left < min_entries_) return;
                const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(q);
                const std::vector<double> left = ClassWeights(sorted.begin(), middle);
                const std::vector<double> right = ClassWeights(middle, sorted.end());
                const double w_left = RefTotal(left);
                const double w_right = RefTotal(right);
                if (!(w_left > 0.0) || !(w_right > 0.0)) {
                    ++cov_->refused_not_positive;
                    return;
                }
                if (negative_ && (std::any_of(left.begin(), left.end(), [](double w) { return w < 0.0; }) ||
                                  std::any_of(right.begin(), right.end(), [](double w) { return w < 0.0; }))) {
                    ++cov_->refused_negative_class;
                    return;
                }
                if (w_left < min_weight_leaf_ || w_right < min_weight_leaf_) {
                    ++cov_->refused_light;
                    return;
                }
                const double score = w_left * Impurity(left, w_left) + w_right * Impurity(right, w_right);
                if (best.found && score == best_score) ++cov_->score_ties;
                if (score < best_score) {
                    best_score = score;
                    best.found = true;
                    best.feature = static_cast<std::int32_t>(f);
                    best.threshold = ReferenceThreshold(lo, hi);
                }
            };
            testing_support::ForEachDivision(X_, rows, draws_, f, consider, merges);
        }
        return best;
    }

    WeightedCoverage* cov_;
    std::vector<std::int32_t> draws_;
    std::vector<double> row_weight_;
    bool negative_ = false;
    double min_weight_leaf_ = 0.0;
    std::int32_t min_entries_ = 1;
};

// The kinds of weights the trials draw.
enum class Weights {
    kEighths,    // multiples of 1/8 in [1/8, 4], some 0
    kNegative,   // the same, a quarter of them negative, some 0
    kWhole,      // 0 to 3
    kReal,       // arbitrary reals in (0, 3), some 0
};

struct WeightedTrial {
    FeatureMatrix X;
    LabelVector y;
    std::int32_t n_labels = 0;
    TreeParams params;
    std::vector<std::int32_t> indices;  // empty: every row once
    std::vector<double> weights;
};

// Few distinct values per feature (neighbours closer than the tolerance
// among them), copied columns for ties between features, labels that partly
// follow the features, weights of the given kind, and the parameters across
// their range, max_features as a count so that the feature draws matter.
// `large`: up to 600 rows of up to 14 features with more distinct values,
// so that nodes keep presorted orders or gather their rows by rank; `missing`:
// some values NaN.
WeightedTrial MakeWeightedTrial(std::uint32_t seed, Weights kind, bool large = false, bool missing = false) {
    std::mt19937 rng(seed);
    WeightedTrial t;
    const std::size_t rows = large ? 30 + rng() % 570 : 2 + rng() % 100;
    const std::size_t n_features = large ? 5 + rng() % 10 : 1 + rng() % 6;
    const testing_support::FewValueFeatures features =
        testing_support::DrawTrialFeatures(rng, n_features, 2, large, missing);
    t.n_labels = static_cast<std::int32_t>(2 + rng() % 3);
    t.X.assign(rows, std::vector<double>(n_features));
    t.y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        features.FillRow(rng, t.X[i]);
        const auto noise = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(t.n_labels));
        const std::int32_t signal = static_cast<std::int32_t>(t.X[i][0] > 1.0) + (n_features > 1 && t.X[i][1] < 2.0);
        // (NaN compares false: missing values lean to the labels of small ones.)
        t.y[i] = (rng() % 3 == 0 ? noise : signal) % t.n_labels;
    }
    t.weights.resize(rows);
    for (double& w : t.weights) {
        switch (kind) {
            case Weights::kEighths:
                w = rng() % 7 == 0 ? 0.0 : static_cast<double>(1 + rng() % 32) / 8.0;
                break;
            case Weights::kNegative:
                w = rng() % 10 == 0 ? 0.0 : static_cast<double>(1 + rng() % 32) / 8.0;
                if (rng() % 4 == 0) w = -w / 2.0;
                break;
            case Weights::kWhole:
                w = static_cast<double>(rng() % 4);
                break;
            case Weights::kReal:
                // 53 random bits, so that sums in different orders round apart.
                w = rng() % 7 == 0 ? 0.0
                                   : std::ldexp(static_cast<double>((std::uint64_t{rng()} << 21) ^ rng()) + 1.0, -53) * 3.0;
                break;
        }
    }
    if (rng() % 2 == 0) {
        const std::size_t draws = 1 + rng() % (2 * rows);
        for (std::size_t k = 0; k < draws; ++k) t.indices.push_back(static_cast<std::int32_t>(rng() % rows));
    }
    // Not all of the drawn rows' weights 0.
    const std::size_t some_drawn = t.indices.empty() ? 0 : static_cast<std::size_t>(t.indices.front());
    if (t.weights[some_drawn] == 0.0) t.weights[some_drawn] = 1.0;

    TreeParams& p = t.params;
    p.impurity_measure = rng() % 2 ? ImpurityMeasure::kGini : ImpurityMeasure::kEntropy;
    p.max_depth = Pick<std::int32_t>(rng, {2147483647, 2147483647, 1, 2, 4});
    p.min_samples_split = Pick<std::int32_t>(rng, {2, 2, 1, 5});
    p.min_samples_leaf = Pick<std::int32_t>(rng, {1, 1, 1, 2, 3, 0});
    p.min_impurity_split = Pick<double>(rng, {0.0, 0.0, 0.0, -1.0, 0.2});
    p.min_weight_fraction_leaf = Pick<double>(rng, {0.0, 0.0, 0.05, 0.1, 0.25, 0.5});
    p.max_features = large && rng() % 2 == 0 ? 1 + rng() % (n_features / 5) : 1 + rng() % n_features;
    p.max_features_resolved = true;
    p.search_past_max_features = rng() % 2 == 0;
    return t;
}

TreeRecord GrowWeighted(const WeightedTrial& t, const std::vector<double>* weights, Generator* g,
                        const FeatureMatrix* X = nullptr, const LabelVector* y = nullptr,
                        const std::vector<std::int32_t>* indices = nullptr, const TreeParams* params = nullptr) {
    const TrainingColumns columns(X != nullptr ? *X : t.X);
    return GrowCheckedTree(columns, y != nullptr ? *y : t.y, indices != nullptr ? *indices : t.indices, t.n_labels,
                           params != nullptr ? *params : t.params, g, nullptr, nullptr, weights);
}

void ExpectSameImpurities(const std::vector<double>& actual, const std::vector<double>& expected,
                          const std::string& context) {
    ASSERT_EQ(actual.size(), expected.size()) << context;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(Bits(actual[k]), Bits(expected[k])) << context << ", impurity of node " << k;
    }
}

// Weights that are multiples of 1/8 (of either sign) keep every sum the
// growth forms exact: the scan's running sums and its right sides taken as
// the node's less the left, the reference's fresh sums over each side, and
// the squares of the Gini sums. So the reference and the core score every
// candidate from the same class weights and must agree bit for bit on every
// field, draws included. From seed 1201 the trees are large enough for the
// presorted orders and the gathering by rank; every fifth has missing values.
TEST(WeightedReferenceGrower, GrowsTheCoresTreesNodeByNode) {
    WeightedCoverage coverage;
    long deep_trees = 0;
    long trees_with_bootstrap = 0;
    long large_trees = 0;
    long trees_with_missing = 0;
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        const Weights kind = seed % 3 == 0 ? Weights::kNegative : seed % 3 == 1 ? Weights::kEighths : Weights::kWhole;
        const bool large = seed > 1200;
        const bool missing = seed % 5 == 2;
        const WeightedTrial t = MakeWeightedTrial(seed, kind, large, missing);
        large_trees += large && t.X.size() > 100;
        trees_with_missing += missing;
        const std::string name = "seed " + std::to_string(seed);
        Generator g(seed);
        const TreeRecord grown = GrowWeighted(t, &t.weights, &g);
        Generator ref_g(seed);
        WeightedReferenceGrower reference(t.X, t.y, t.indices, t.weights, t.n_labels, t.params, &ref_g, &coverage);
        const ReferenceTree expected = reference.Grow();
        ExpectSameRecord(grown, expected.record, name);
        ExpectSameImpurities(NodeImpurities(grown, t.params.impurity_measure), expected.impurities, name);
        EXPECT_TRUE(g == ref_g) << name << ": different draws";
        ExpectWellFormed(TreeOfRecord(grown, t.params.impurity_measure), static_cast<std::size_t>(t.n_labels), name);
        deep_trees += grown.n_nodes() >= 7;
        trees_with_bootstrap += t.indices.empty() ? 0 : 1;
        if (::testing::Test::HasFailure()) break;  // one failing case says enough
    }
    // The random cases must keep reaching what the comparison guards.
    testing_support::ExpectReached({
        {"trees of 7 nodes or more", deep_trees, 300},
        {"trees of more than 100 rows", large_trees, 200},
        {"trees with missing values", trees_with_missing, 250},
        {"trees of bootstrap samples", trees_with_bootstrap, 400},
        {"trees with negative weights", coverage.negative_trees, 300},
        {"drawn rows of weight 0", coverage.zero_weight_rows, 500},
        {"shuffled searches", coverage.shuffled_searches, 2000},
        {"candidates tying the best score", coverage.score_ties, 500},
        {"sides refused for a weight of 0 or less", coverage.refused_not_positive, 100},
        {"sides refused for a negative class", coverage.refused_negative_class, 500},
        {"sides refused below min_weight_leaf", coverage.refused_light, 500},
        {"nodes drawing by weight only", coverage.draws_by_weight, 100},
    }, "");
}

// Every node's class weights and counts as summed afresh over the rows that
// reach it, in ascending row order, weight times draws.
void ExpectFreshNodeSums(const TreeRecord& record, const WeightedTrial& t, const std::string& context) {
    const std::size_t nc = static_cast<std::size_t>(t.n_labels);
    std::vector<std::int32_t> draws(t.X.size(), 0);
    if (t.indices.empty()) {
        std::fill(draws.begin(), draws.end(), 1);
    } else {
        for (const std::int32_t row : t.indices) ++draws[static_cast<std::size_t>(row)];
    }
    std::vector<double> weights(record.n_nodes() * nc, 0.0);
    std::vector<std::int32_t> counts(record.n_nodes() * nc, 0);
    for (std::size_t row = 0; row < t.X.size(); ++row) {
        if (draws[row] == 0 || t.weights[row] == 0.0) continue;
        const auto c = static_cast<std::size_t>(t.y[row]);
        std::size_t k = 0;
        for (;;) {
            weights[k * nc + c] += static_cast<double>(draws[row]) * t.weights[row];
            counts[k * nc + c] += draws[row];
            if (IsLeaf(record, k)) break;
            const bool left = t.X[row][static_cast<std::size_t>(record.feature[k])] <= record.threshold[k];
            k = static_cast<std::size_t>(left ? record.left_child[k] : record.right_child[k]);
        }
    }
    ExpectSameArray(record.class_weights, NodeArray<double>(weights), "fresh class weights", context);
    ExpectSameArray(record.counts, NodeArray<std::int32_t>(counts), "fresh counts", context);
    const std::vector<double> impurities = NodeImpurities(record, t.params.impurity_measure);
    for (std::size_t k = 0; k < record.n_nodes(); ++k) {
        const std::vector<double> node(weights.begin() + static_cast<std::ptrdiff_t>(k * nc),
                                       weights.begin() + static_cast<std::ptrdiff_t>((k + 1) * nc));
        const double expected = t.params.impurity_measure == ImpurityMeasure::kGini
                                    ? RefWeightedGini(node, RefTotal(node))
                                    : RefWeightedEntropy(node, RefTotal(node));
        EXPECT_EQ(Bits(impurities[k]), Bits(expected)) << context << ", impurity of node " << k;
    }
}

// Arbitrary real weights, where a candidate's right side (the node's weights
// less the left's) may round apart from a fresh sum, so the reference may
// choose otherwise: the growth is still deterministic and well formed, every
// node keeps the fresh row-order sums of its rows, NodeImpurities follows
// from them, and every row reaches the leaf its values lead to.
TEST(WeightedGrowth, RealWeightsGrowDeterministicWellFormedTreesOfFreshRowOrderSums) {
    long deep_trees = 0;
    for (std::uint32_t seed = 5001; seed <= 5400; ++seed) {
        const WeightedTrial t = MakeWeightedTrial(seed, Weights::kReal);
        const std::string name = "seed " + std::to_string(seed);
        Generator g1(seed);
        Generator g2(seed);
        const TreeRecord first = GrowWeighted(t, &t.weights, &g1);
        const TreeRecord second = GrowWeighted(t, &t.weights, &g2);
        ExpectSameRecord(second, first, name + ", grown again");
        EXPECT_TRUE(g1 == g2) << name;
        ASSERT_TRUE(first.weighted()) << name;
        ExpectWellFormed(TreeOfRecord(first, t.params.impurity_measure), static_cast<std::size_t>(t.n_labels), name);
        ExpectFreshNodeSums(first, t, name);
        deep_trees += first.n_nodes() >= 7;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(deep_trees, 100);
}

// Sample-count limits count entries, not weight, so only where they do not
// bind (min_samples_split 2 or less, min_samples_leaf 1) is a row of whole
// weight k the same as k copies of it; every other parameter is drawn.
TEST(WeightedGrowth, WholeWeightsGrowTheTreeOfRepeatedRowsDrawForDraw) {
    long deep_trees = 0;
    for (std::uint32_t seed = 7001; seed <= 7400; ++seed) {
        WeightedTrial t = MakeWeightedTrial(seed, Weights::kWhole);
        t.params.min_samples_split = std::min(t.params.min_samples_split, 2);
        t.params.min_samples_leaf = 1;
        const std::string name = "seed " + std::to_string(seed);
        const RepeatedRows copies = RepeatRows(t.X, t.weights, t.indices);
        LabelVector copies_y;
        for (const std::int32_t row : copies.source) copies_y.push_back(t.y[static_cast<std::size_t>(row)]);
        if (t.indices.empty() ? copies.X.empty() : copies.indices.empty()) continue;  // every drawn row weighs 0
        Generator g(seed);
        const TreeRecord weighted = GrowWeighted(t, &t.weights, &g);
        Generator copies_g(seed);
        const TreeRecord repeated = GrowWeighted(t, nullptr, &copies_g, &copies.X, &copies_y, &copies.indices);
        ExpectSameStructure(weighted, repeated, name);
        ASSERT_TRUE(weighted.weighted()) << name;
        ASSERT_FALSE(repeated.weighted()) << name;
        ASSERT_EQ(weighted.class_weights.size(), repeated.counts.size()) << name;
        for (std::size_t k = 0; k < repeated.counts.size(); ++k) {
            EXPECT_EQ(Bits(weighted.class_weights[k]), Bits(static_cast<double>(repeated.counts[k])))
                << name << ", class weight " << k;
        }
        ExpectSameImpurities(NodeImpurities(weighted, t.params.impurity_measure),
                             NodeImpurities(repeated, t.params.impurity_measure), name);
        EXPECT_TRUE(g == copies_g) << name << ": different draws";
        deep_trees += weighted.n_nodes() >= 7;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(deep_trees, 100);
}

// A row of weight 0 is out of the tree: the tree equals the one grown
// without the row (and without its draws), field for field and draw for
// draw, whatever the other weights.
TEST(WeightedGrowth, ZeroWeightIsTheTreeWithoutTheRow) {
    long rows_removed = 0;
    for (std::uint32_t seed = 9001; seed <= 9300; ++seed) {
        const Weights kind = seed % 2 == 0 ? Weights::kReal : Weights::kNegative;
        const WeightedTrial t = MakeWeightedTrial(seed, kind);
        const std::string name = "seed " + std::to_string(seed);
        FeatureMatrix X;
        LabelVector y;
        std::vector<double> weights;
        std::vector<std::int32_t> new_index(t.X.size(), -1);
        for (std::size_t row = 0; row < t.X.size(); ++row) {
            if (t.weights[row] == 0.0) continue;
            new_index[row] = static_cast<std::int32_t>(X.size());
            X.push_back(t.X[row]);
            y.push_back(t.y[row]);
            weights.push_back(t.weights[row]);
        }
        std::vector<std::int32_t> indices;
        for (const std::int32_t row : t.indices) {
            if (new_index[static_cast<std::size_t>(row)] >= 0) indices.push_back(new_index[static_cast<std::size_t>(row)]);
        }
        rows_removed += static_cast<long>(t.X.size() - X.size());
        Generator g(seed);
        const TreeRecord with_zeros = GrowWeighted(t, &t.weights, &g);
        Generator without_g(seed);
        const TreeRecord without = GrowWeighted(t, &weights, &without_g, &X, &y, &indices);
        ExpectSameRecord(with_zeros, without, name);
        EXPECT_TRUE(g == without_g) << name << ": different draws";
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(rows_removed, 500);
}

// Weights all 1 weigh each entry as the unweighted growth counts it: the
// same tree, its class weights its counts, with min_weight_fraction_leaf's
// least weight of a side read as a least entry count in the unweighted one.
TEST(WeightedGrowth, UnitWeightsGrowTheUnweightedTree) {
    long trees_with_fraction = 0;
    for (std::uint32_t seed = 11001; seed <= 11400; ++seed) {
        const WeightedTrial t = MakeWeightedTrial(seed, Weights::kEighths);
        const std::string name = "seed " + std::to_string(seed);
        const std::vector<double> ones(t.X.size(), 1.0);
        Generator g(seed);
        const TreeRecord weighted = GrowWeighted(t, &ones, &g);
        Generator plain_g(seed);
        const TreeRecord plain = GrowWeighted(t, nullptr, &plain_g);
        ASSERT_TRUE(weighted.weighted()) << name;
        ASSERT_FALSE(plain.weighted()) << name;
        ExpectSameStructure(weighted, plain, name);
        ExpectSameArray(weighted.counts, plain.counts, "counts", name);
        for (std::size_t k = 0; k < plain.counts.size(); ++k) {
            EXPECT_EQ(Bits(weighted.class_weights[k]), Bits(static_cast<double>(plain.counts[k]))) << name;
        }
        EXPECT_TRUE(g == plain_g) << name << ": different draws";
        trees_with_fraction += t.params.min_weight_fraction_leaf > 0.0 && plain.n_nodes() > 1;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(trees_with_fraction, 50);
}

// No side of a split, and so no leaf below the root, weighs less than the
// fraction of the tree's total weight: for weights, for unit weights, and for
// the unweighted growth (entries). Positive weights only, where the
// fraction's bound means what it says. Multiples of 1/8 keep the weights
// exact; arbitrary reals may land a fresh sum an ulp off the scan's, hence
// the relative slack there.
TEST(WeightedGrowth, NoLeafWeighsLessThanTheFractionOfTheTotal) {
    struct Case {
        std::string name;
        Weights kind;
        bool unweighted;
        double slack;
    };
    const std::vector<Case> cases = {
        {"eighths", Weights::kEighths, false, 0.0},
        {"reals", Weights::kReal, false, 1e-12},
        {"unweighted", Weights::kEighths, true, 0.0},
    };
    for (const Case& c : cases) {
        long bounded_leaves = 0;  // leaves within 10% of the bound
        for (std::uint32_t seed = 13001; seed <= 13300; ++seed) {
            WeightedTrial t = MakeWeightedTrial(seed, c.kind);
            std::mt19937 fraction_rng(seed);
            t.params.min_weight_fraction_leaf = Pick<double>(fraction_rng, {0.01, 0.05, 0.1, 0.2, 0.3, 0.45, 0.5});
            const std::string name = c.name + ", seed " + std::to_string(seed);
            Generator g(seed);
            const TreeRecord tree = GrowWeighted(t, c.unweighted ? nullptr : &t.weights, &g);
            const double total = NodeWeight(tree, 0);
            const double bound = t.params.min_weight_fraction_leaf * total * (1.0 - c.slack);
            if (tree.n_nodes() == 1) continue;
            for (std::size_t k = 1; k < tree.n_nodes(); ++k) {
                EXPECT_GE(NodeWeight(tree, k), bound) << name << ", node " << k << " of total " << total;
                bounded_leaves += IsLeaf(tree, k) && NodeWeight(tree, k) < 1.1 * bound;
            }
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(bounded_leaves, 20) << c.name;
    }
}

}  // namespace
}  // namespace quelm
