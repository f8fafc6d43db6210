// Regression trees (GrowCheckedTree given targets) against a plain reference
// grower, node by node and bit for bit, for squared error, Friedman's MSE,
// absolute error and Poisson deviance; whole weights against repeated rows;
// forests on one thread and two; the refusals of the regression arguments;
// and the median tracker of the absolute-error scan against brute force.
//
// The reference is deliberately naive: every node's rows are stable-sorted
// per tried feature, and every candidate's sides are summed, their medians
// found and their deviations added from scratch. It shares nothing with the
// core but the feature draws (ShuffleFeatures). Targets are multiples of 1/4
// and weights of 1/2, so every sum is exact and both growers judge every
// candidate from the same numbers; the reference also checks, in exact
// integer arithmetic, that the split it keeps leaves the least squared error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/impurity.h"
#include "base/tree_record.h"
#include "estimators/forest_model_ops.h"
#include "growth/draws.h"
#include "growth/grow_tree.h"
#include "growth/median_tracker.h"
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
using testing_support::ExpectThrowExactly;
using testing_support::ExpectWellFormed;
using testing_support::GrownModel;
using testing_support::Pick;
using testing_support::ReferenceFeatureDraws;
using testing_support::ReferenceThreshold;
using testing_support::RepeatedRows;
using testing_support::RepeatRows;
using testing_support::TreeOfRecord;

__extension__ typedef __int128 Wide;

const ImpurityMeasure kCriteria[] = {ImpurityMeasure::kSquaredError, ImpurityMeasure::kFriedmanMse,
                                     ImpurityMeasure::kAbsoluteError, ImpurityMeasure::kPoisson};

std::string CriterionName(ImpurityMeasure criterion) {
    switch (criterion) {
        case ImpurityMeasure::kSquaredError: return "squared_error";
        case ImpurityMeasure::kFriedmanMse: return "friedman_mse";
        case ImpurityMeasure::kAbsoluteError: return "absolute_error";
        case ImpurityMeasure::kPoisson: return "poisson";
        default: return "?";
    }
}

// (target, weight) pairs.
using Weighted = std::vector<std::pair<double, double>>;

// The weighted median as the textbook defines it over the distinct targets
// in ascending order: the first at which the weight up to and including it
// reaches half the total; when it reaches exactly half, the midpoint of it
// and the next distinct target.
double RefWeightedMedian(Weighted pairs) {
    std::sort(pairs.begin(), pairs.end());
    double total = 0.0;
    for (const auto& p : pairs) total += p.second;
    double up_to = 0.0;
    for (std::size_t k = 0; k < pairs.size();) {
        const double value = pairs[k].first;
        for (; k < pairs.size() && pairs[k].first == value; ++k) up_to += pairs[k].second;
        if (up_to < total / 2.0) continue;
        if (up_to == total / 2.0 && k < pairs.size()) return (value + pairs[k].first) / 2.0;
        return value;
    }
    return pairs.back().first;
}

// The weighted sum of |target - median|.
double RefDeviation(const Weighted& pairs) {
    if (pairs.empty()) return 0.0;
    const double median = RefWeightedMedian(pairs);
    double deviation = 0.0;
    for (const auto& p : pairs) deviation += p.second * std::fabs(p.first - median);
    return deviation;
}

// A node's weight, prediction and impurity by the textbook: the weighted
// mean (absolute error: median) and the weighted mean of the squared
// deviation, the absolute deviation, or half the Poisson deviance
// y log(y / mean) - y + mean; each sum over the rows in ascending order.
struct RefNode {
    double weight = 0.0;
    double prediction = 0.0;
    double impurity = 0.0;
};

RefNode RefNodeTargets(ImpurityMeasure criterion, const Weighted& rows) {
    RefNode node;
    double sum = 0.0;
    for (const auto& p : rows) {
        node.weight += p.second;
        sum += p.second * p.first;
    }
    const double mean = sum / node.weight;
    node.prediction = criterion == ImpurityMeasure::kAbsoluteError ? RefWeightedMedian(rows) : mean;
    double loss = 0.0;
    for (const auto& p : rows) {
        const double y = p.first;
        switch (criterion) {
            case ImpurityMeasure::kAbsoluteError:
                loss += p.second * std::fabs(y - node.prediction);
                break;
            case ImpurityMeasure::kPoisson:
                loss += p.second * ((y > 0.0 ? y * std::log(y / mean) : 0.0) - y + mean);
                break;
            default: {
                const double d = y - mean;
                loss += p.second * (d * d);
            }
        }
    }
    node.impurity = loss / node.weight;
    return node;
}

// A value that is a whole multiple of 2^-shift, as that whole number.
std::int64_t Scaled(double x, int shift) {
    const double scaled = std::ldexp(x, shift);
    EXPECT_EQ(scaled, std::floor(scaled)) << x << " is no multiple of 2^-" << shift;
    return static_cast<std::int64_t>(scaled);
}

// A fraction of whole numbers, den > 0, compared exactly.
struct Fraction {
    Wide num = 0;
    Wide den = 1;
    bool operator<(const Fraction& o) const { return num * o.den < o.num * den; }
    bool operator==(const Fraction& o) const { return num * o.den == o.num * den; }
};

// How often the situations the comparison guards occurred.
struct Coverage {
    long shuffled_searches = 0;
    long score_ties = 0;          // a later candidate reached the best score exactly
    long tolerance_merges = 0;    // neighbours within 1e-8 taken as equal
    long missing_splits = 0;      // present values from missing ones
    long refused_by_leaf = 0;     // a side below min_samples_leaf or min_weight_leaf
    long refused_poisson = 0;     // a Poisson side of target sum 0
    long draws_by_weight = 0;     // too few entries to split, heavy enough to draw
    long midpoint_medians = 0;    // a median halfway between two targets
};

struct RegressionTrial {
    FeatureMatrix X;
    std::vector<double> targets;
    std::vector<double> weights;        // empty: an unweighted growth
    std::vector<std::int32_t> indices;  // empty: every row once
    TreeParams params;
};

class RegressionReferenceGrower {
public:
    RegressionReferenceGrower(const RegressionTrial& t, Generator* g, Coverage* coverage)
        : t_(t), params_(t.params), features_(t.X.front().size(), t.params.max_features, g), cov_(coverage) {
        draws_ = testing_support::DrawCounts(t.X.size(), t.indices);
        row_weight_.assign(t.X.size(), 0.0);
        double total = 0.0;
        for (std::size_t row = 0; row < t.X.size(); ++row) {
            const double w = t.weights.empty() ? 1.0 : t.weights[row];
            if (w == 0.0) draws_[row] = 0;  // out of the tree
            row_weight_[row] = static_cast<double>(draws_[row]) * w;
            total += row_weight_[row];
        }
        min_weight_leaf_ = params_.min_weight_fraction_leaf * total;
        min_entries_ = std::max(1, params_.min_samples_leaf);
    }

    TreeRecord Grow() {
        std::vector<std::int32_t> rows;
        for (std::size_t row = 0; row < t_.X.size(); ++row) {
            if (draws_[row] > 0) rows.push_back(static_cast<std::int32_t>(row));
        }
        const auto describe = [&](const std::vector<std::int32_t>& node, TreeRecord& out) {
            testing_support::ReferenceNode facts;
            for (const std::int32_t row : node) facts.n += draws_[static_cast<std::size_t>(row)];
            const RefNode stats = RefNodeTargets(params_.impurity_measure, Pairs(node.begin(), node.end()));
            if (params_.impurity_measure == ImpurityMeasure::kAbsoluteError) {
                cov_->midpoint_medians += IsTarget(node, stats.prediction) ? 0 : 1;
            }
            // Without weights, the limits on weight count entries.
            facts.weight = t_.weights.empty() ? static_cast<double>(facts.n) : stats.weight;
            facts.impurity = stats.impurity;
            out.counts.push_back(facts.n);
            if (!t_.weights.empty()) out.class_weights.push_back(stats.weight);
            out.values.push_back(stats.prediction);
            out.impurities.push_back(stats.impurity);
            return facts;
        };
        return testing_support::GrowReferenceRecord(
            t_.X, std::move(rows), 1, params_, min_weight_leaf_, describe,
            [this](const std::vector<std::int32_t>& node) { return Search(node); }, [this] { Draws(); },
            cov_->draws_by_weight);
    }

private:
    using Split = testing_support::ReferenceSplit;
    using RowIt = std::vector<std::int32_t>::const_iterator;

    Weighted Pairs(RowIt first, RowIt last) const {
        Weighted pairs;
        for (RowIt it = first; it != last; ++it) {
            const auto row = static_cast<std::size_t>(*it);
            pairs.emplace_back(t_.targets[row], row_weight_[row]);
        }
        return pairs;
    }

    bool IsTarget(const std::vector<std::int32_t>& rows, double value) const {
        return std::any_of(rows.begin(), rows.end(),
                           [&](std::int32_t row) { return t_.targets[static_cast<std::size_t>(row)] == value; });
    }

    void Draws() {
        if (features_.Draw()) ++cov_->shuffled_searches;
    }

    // Both sides' summed weights and weighted targets.
    struct Sums {
        double wl = 0.0, sl = 0.0, wr = 0.0, sr = 0.0;
    };
    static Sums SumSides(const Weighted& left, const Weighted& right) {
        Sums s;
        for (const auto& p : left) {
            s.wl += p.second;
            s.sl += p.second * p.first;
        }
        for (const auto& p : right) {
            s.wr += p.second;
            s.sr += p.second * p.first;
        }
        return s;
    }

    // A division's score, the larger the better: the documented quality of
    // the sides' sums (scikit-learn's proxies), or minus the sides'
    // deviations from their medians.
    double Score(const Weighted& left, const Weighted& right, const Sums& s) const {
        switch (params_.impurity_measure) {
            case ImpurityMeasure::kFriedmanMse: {
                const double diff = s.wr * s.sl - s.wl * s.sr;
                return diff * diff / (s.wl * s.wr);
            }
            case ImpurityMeasure::kPoisson:
                return s.sl * std::log(s.sl / s.wl) + s.sr * std::log(s.sr / s.wr);
            case ImpurityMeasure::kAbsoluteError:
                return -(RefDeviation(left) + RefDeviation(right));
            default:
                return s.sl * s.sl / s.wl + s.sr * s.sr / s.wr;
        }
    }

    // The sides' squared error left after the division, as an exact
    // fraction of whole numbers in units of 2^-4 targets and 2^-1 weights;
    // the larger the fraction, the less error (or for Friedman, the more the
    // sides' means differ). Poisson: its deviance left, negated.
    Fraction Exact(const Weighted& left, const Weighted& right) const {
        Wide wl = 0, sl = 0, wr = 0, sr = 0;
        for (const auto& p : left) {
            wl += Scaled(p.second, 1);
            sl += Wide{Scaled(p.second, 1)} * Scaled(p.first, 2);
        }
        for (const auto& p : right) {
            wr += Scaled(p.second, 1);
            sr += Wide{Scaled(p.second, 1)} * Scaled(p.first, 2);
        }
        if (params_.impurity_measure == ImpurityMeasure::kFriedmanMse) {
            const Wide diff = wr * sl - wl * sr;
            return {diff * diff, wl * wr};
        }
        return {sl * sl * wr + sr * sr * wl, wl * wr};
    }

    double PoissonDevianceLeft(const Weighted& left, const Weighted& right) const {
        const RefNode l = RefNodeTargets(ImpurityMeasure::kPoisson, left);
        const RefNode r = RefNodeTargets(ImpurityMeasure::kPoisson, right);
        return l.weight * l.impurity + r.weight * r.impurity;
    }

    Split Search(const std::vector<std::int32_t>& rows) {
        Draws();
        const ImpurityMeasure criterion = params_.impurity_measure;
        const bool squares = criterion == ImpurityMeasure::kSquaredError || criterion == ImpurityMeasure::kFriedmanMse;
        Split best;
        double best_score = -std::numeric_limits<double>::infinity();
        Fraction best_exact, most_exact;
        double best_deviance = 0.0;
        double least_deviance = std::numeric_limits<double>::infinity();
        std::int32_t n = 0;
        for (const std::int32_t row : rows) n += draws_[static_cast<std::size_t>(row)];
        for (std::size_t j = 0; features_.Tries(j, best.found, params_.search_past_max_features); ++j) {
            const auto f = static_cast<std::size_t>(features_[j]);
            const auto consider = [&](const std::vector<std::int32_t>& sorted, std::size_t q, std::int32_t n_left,
                                      double lo, double hi) {
                const auto middle = sorted.cbegin() + static_cast<std::ptrdiff_t>(q);
                const Weighted left = Pairs(sorted.cbegin(), middle);
                const Weighted right = Pairs(middle, sorted.cend());
                const Sums sums = SumSides(left, right);
                if (n_left < min_entries_ || n - n_left < min_entries_ || sums.wl < min_weight_leaf_ ||
                    sums.wr < min_weight_leaf_) {
                    ++cov_->refused_by_leaf;
                    return;
                }
                // scikit-learn's bound: a side without targets has no Poisson deviance.
                if (criterion == ImpurityMeasure::kPoisson && (sums.sl <= 10 * DBL_EPSILON || sums.sr <= 10 * DBL_EPSILON)) {
                    ++cov_->refused_poisson;
                    return;
                }
                const double score = Score(left, right, sums);
                if (best.found && score == best_score) ++cov_->score_ties;
                if (squares) {
                    const Fraction exact = Exact(left, right);
                    if (!best.found || most_exact < exact) most_exact = exact;
                    if (score > best_score) best_exact = exact;
                } else if (criterion == ImpurityMeasure::kPoisson) {
                    const double deviance = PoissonDevianceLeft(left, right);
                    least_deviance = std::min(least_deviance, deviance);
                    if (score > best_score) best_deviance = deviance;
                }
                if (score > best_score) {
                    best_score = score;
                    best.found = true;
                    best.feature = static_cast<std::int32_t>(f);
                    best.threshold = ReferenceThreshold(lo, hi);
                    cov_->missing_splits += std::isnan(hi) ? 1 : 0;
                }
            };
            testing_support::ForEachDivision(t_.X, rows, draws_, f, consider, cov_->tolerance_merges);
        }
        if (best.found && squares) {
            EXPECT_TRUE(best_exact == most_exact) << "the kept division does not leave the least squared error";
        }
        if (best.found && criterion == ImpurityMeasure::kPoisson) {
            EXPECT_LE(best_deviance, least_deviance + 1e-9 * (1.0 + std::fabs(least_deviance)))
                << "the kept division does not leave the least Poisson deviance";
        }
        return best;
    }

    const RegressionTrial& t_;
    TreeParams params_;
    ReferenceFeatureDraws features_;
    Coverage* cov_;
    std::vector<std::int32_t> draws_;
    std::vector<double> row_weight_;
    double min_weight_leaf_ = 0.0;
    std::int32_t min_entries_ = 1;
};

enum class Weights { kNone, kHalves, kWhole };

// Few distinct values per feature (neighbours within the tolerance among
// them, copied columns for ties between features, constant features, and
// with `missing` NaN), targets that are multiples of 1/4 partly following
// the features (for Poisson not negative, often 0), weights of the given
// kind, and parameters across their range with max_features as a count.
// `large`: up to 400 rows of up to 14 features, some trials trying a fifth
// of them or fewer, so that large nodes keep presorted orders or gather
// their rows by rank.
RegressionTrial MakeRegressionTrial(std::uint32_t seed, ImpurityMeasure criterion, Weights kind, bool large,
                                    bool missing) {
    std::mt19937 rng(seed);
    RegressionTrial t;
    const std::size_t rows = large ? 100 + rng() % 300 : 2 + rng() % 90;
    const std::size_t n_features = large ? 5 + rng() % 10 : 1 + rng() % 6;
    const testing_support::FewValueFeatures features =
        testing_support::DrawTrialFeatures(rng, n_features, 1, large, missing);
    t.X.assign(rows, std::vector<double>(n_features));
    t.targets.resize(rows);
    const bool poisson = criterion == ImpurityMeasure::kPoisson;
    for (std::size_t i = 0; i < rows; ++i) {
        features.FillRow(rng, t.X[i]);
        // (NaN compares false: missing values lean to the targets of small ones.)
        const double signal = 3.0 * (t.X[i][0] > 1.0) + 2.0 * (n_features > 1 && t.X[i][1] < 2.0);
        const double noise = static_cast<double>(rng() % 9) / 4.0;
        double y = rng() % 3 == 0 ? noise : signal + noise;
        if (poisson && rng() % 4 == 0) y = 0.0;
        if (!poisson) y -= 2.0;
        t.targets[i] = y;
    }
    if (kind != Weights::kNone) {
        t.weights.resize(rows);
        for (double& w : t.weights) {
            w = kind == Weights::kWhole ? static_cast<double>(rng() % 4)
                                        : (rng() % 7 == 0 ? 0.0 : static_cast<double>(1 + rng() % 8) / 2.0);
        }
    }
    if (rng() % 2 == 0) {
        const std::size_t draws = 1 + rng() % (2 * rows);
        for (std::size_t k = 0; k < draws; ++k) t.indices.push_back(static_cast<std::int32_t>(rng() % rows));
    }
    // Not all of the drawn rows' weights 0.
    const std::size_t some_drawn = t.indices.empty() ? 0 : static_cast<std::size_t>(t.indices.front());
    if (!t.weights.empty() && t.weights[some_drawn] == 0.0) t.weights[some_drawn] = 1.0;

    TreeParams& p = t.params;
    p.impurity_measure = criterion;
    p.max_depth = Pick<std::int32_t>(rng, {2147483647, 2147483647, 1, 2, 4});
    p.min_samples_split = Pick<std::int32_t>(rng, {2, 2, 1, 5, 12});
    p.min_samples_leaf = Pick<std::int32_t>(rng, {1, 1, 1, 2, 3, 0});
    p.min_weight_fraction_leaf = Pick<double>(rng, {0.0, 0.0, 0.0, 0.05, 0.2});
    p.min_impurity_split = DBL_EPSILON;
    p.max_features = large && rng() % 2 == 0 ? 1 + rng() % (n_features / 5) : 1 + rng() % n_features;
    p.max_features_resolved = true;
    p.search_past_max_features = rng() % 2 == 0;
    return t;
}

TreeRecord GrowRegression(const RegressionTrial& t, Generator* g) {
    const TrainingColumns columns(t.X);
    return GrowCheckedTree(columns, LabelVector(), t.indices, 1, t.params, g, nullptr, nullptr,
                           t.weights.empty() ? nullptr : &t.weights, &t.targets);
}

// The reference's Poisson impurities are the textbook deviance, which the
// core computes with its cancelling terms left out: they must agree to
// rounding, and are then taken from the core for the bitwise comparison.
void AdoptPoissonImpurities(const TreeRecord& grown, TreeRecord& expected, const std::string& context) {
    if (grown.impurities.size() != expected.impurities.size()) return;  // the comparison reports it
    std::vector<double> adopted(grown.impurities.size());
    for (std::size_t k = 0; k < adopted.size(); ++k) {
        const double tolerance = 1e-12 * (std::fabs(expected.values[k]) + std::fabs(expected.impurities[k]));
        EXPECT_NEAR(grown.impurities[k], expected.impurities[k], tolerance) << context << ", impurity of node " << k;
        adopted[k] = grown.impurities[k];
    }
    expected.impurities = NodeArray<double>(adopted);
}

// Every criterion, 400 trials each: unweighted, with weights in halves and
// with whole weights; with and without bootstrap samples; every fourth with
// missing values; from trial 300 on large.
TEST(RegressionReferenceGrower, GrowsTheCoresTreesNodeByNode) {
    for (const ImpurityMeasure criterion : kCriteria) {
        Coverage coverage;
        long deep_trees = 0, weighted_trees = 0, large_trees = 0, missing_trees = 0, sampled_trees = 0;
        for (std::uint32_t trial = 1; trial <= 400; ++trial) {
            const std::uint32_t seed = trial * 4 + static_cast<std::uint32_t>(criterion);
            const Weights kind = static_cast<Weights>(trial % 3);
            const bool large = trial > 300;
            const bool missing = trial % 4 == 1;
            const RegressionTrial t = MakeRegressionTrial(seed, criterion, kind, large, missing);
            const std::string name = CriterionName(criterion) + ", seed " + std::to_string(seed);
            Generator g(seed);
            const TreeRecord grown = GrowRegression(t, &g);
            Generator ref_g(seed);
            RegressionReferenceGrower reference(t, &ref_g, &coverage);
            TreeRecord expected = reference.Grow();
            if (criterion == ImpurityMeasure::kPoisson) AdoptPoissonImpurities(grown, expected, name);
            ExpectSameRecord(grown, expected, name);
            EXPECT_TRUE(g == ref_g) << name << ": different draws";
            ASSERT_TRUE(grown.regression()) << name;
            ExpectWellFormed(TreeOfRecord(grown, criterion), 1, name);
            deep_trees += grown.n_nodes() >= 7;
            weighted_trees += kind != Weights::kNone;
            large_trees += large;
            missing_trees += missing;
            sampled_trees += !t.indices.empty();
            if (::testing::Test::HasFailure()) return;  // one failing case says enough
        }
        // The random cases must keep reaching what the comparison guards.
        const std::string name = CriterionName(criterion);
        const bool poisson = criterion == ImpurityMeasure::kPoisson;
        const bool absolute = criterion == ImpurityMeasure::kAbsoluteError;
        testing_support::ExpectReached({
            {"trees of 7 nodes or more", deep_trees, 150},
            {"weighted trees", weighted_trees, 200},
            {"trees of bootstrap samples", sampled_trees, 150},
            {"shuffled searches", coverage.shuffled_searches, 2500},
            {"candidates tying the best score", coverage.score_ties, 400},
            {"neighbours merged by the tolerance", coverage.tolerance_merges, 600},
            {"splits of present from missing values", coverage.missing_splits, 150},
            {"sides refused as too light or small", coverage.refused_by_leaf, 2000},
            {"nodes drawing by weight only", coverage.draws_by_weight, 300},
            {"Poisson sides without targets", coverage.refused_poisson, poisson ? 1000 : -1},
            {"medians halfway between targets", coverage.midpoint_medians, absolute ? 200 : -1},
        }, name + ": ");
        EXPECT_EQ(large_trees, 100) << name;
        EXPECT_EQ(missing_trees, 100) << name;
    }
}

// Whole weights grow the tree of repeated rows: a row of weight k, drawn d
// times, is the d times k copies of it, field for field (its weight each
// node's count; impurities to rounding) and draw for draw, for every
// criterion, where the limits on entries do not bind (min_samples_split 2 or
// less, min_samples_leaf 1).
TEST(RegressionGrowth, WholeWeightsGrowTheTreeOfRepeatedRows) {
    for (const ImpurityMeasure criterion : kCriteria) {
        long deep_trees = 0;
        long rounded_apart = 0;
        for (std::uint32_t seed = 9001; seed <= 9200; ++seed) {
            RegressionTrial t = MakeRegressionTrial(seed, criterion, Weights::kWhole, seed % 5 == 0, seed % 4 == 0);
            t.params.min_samples_split = std::min(t.params.min_samples_split, 2);
            t.params.min_samples_leaf = 1;
            const std::string name = CriterionName(criterion) + ", seed " + std::to_string(seed);
            const RepeatedRows copies = RepeatRows(t.X, t.weights, t.indices);
            if (t.indices.empty() ? copies.X.empty() : copies.indices.empty()) continue;  // every drawn row weighs 0
            RegressionTrial repeated = t;
            repeated.X = copies.X;
            repeated.indices = copies.indices;
            repeated.weights.clear();
            repeated.targets.clear();
            for (const std::int32_t row : copies.source) repeated.targets.push_back(t.targets[static_cast<std::size_t>(row)]);
            Generator g(seed);
            const TreeRecord weighted = GrowRegression(t, &g);
            Generator copies_g(seed);
            TreeRecord unweighted = GrowRegression(repeated, &copies_g);
            ASSERT_TRUE(weighted.weighted()) << name;
            ASSERT_FALSE(unweighted.weighted()) << name;
            std::vector<double> counts;
            for (std::size_t k = 0; k < unweighted.counts.size(); ++k) {
                counts.push_back(static_cast<double>(unweighted.counts[k]));
            }
            unweighted.class_weights = NodeArray<double>(counts);
            ExpectSameStructure(weighted, unweighted, name);
            ExpectSameArray(weighted.class_weights, unweighted.class_weights, "weights as counts", name);
            ExpectSameArray(weighted.values, unweighted.values, "values", name);
            // A row's weight k multiplies its squared deviation once where
            // k copies add it k times: the impurities agree to rounding.
            ASSERT_EQ(weighted.impurities.size(), unweighted.impurities.size()) << name;
            for (std::size_t k = 0; k < weighted.impurities.size(); ++k) {
                EXPECT_NEAR(weighted.impurities[k], unweighted.impurities[k], 1e-14 * (1.0 + unweighted.impurities[k]))
                    << name << ", impurity of node " << k;
                rounded_apart += Bits(weighted.impurities[k]) != Bits(unweighted.impurities[k]);
            }
            EXPECT_TRUE(g == copies_g) << name << ": different draws";
            deep_trees += weighted.n_nodes() >= 7;
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(deep_trees, 50) << CriterionName(criterion);
        // Absolute error's deviations are exact sums here, so only it agrees bit for bit.
        if (criterion == ImpurityMeasure::kAbsoluteError) {
            EXPECT_EQ(rounded_apart, 0);
        }
    }
}

// The arguments of a regression growth of depth 3 trying one feature,
// without bootstrap.
GrowthArguments RegressionArguments(std::int64_t criterion, const std::vector<double>* targets) {
    GrowthArguments args;
    args.n_classes = 1;
    args.criterion = criterion;
    args.max_depth = 3;
    args.min_samples_split = 2;
    args.min_samples_leaf = 1;
    args.max_features = 1;
    args.targets = targets;
    return args;
}

// A bootstrap forest of regression trees is the same on one thread and on
// two, with and without sample weights (which then decide the draws, and the
// trees grow on the draw counts alone), for every criterion; its trees
// differ from each other, as their samples do.
TEST(RegressionForestGrowth, OneThreadAndTwoGrowTheSameForest) {
    for (const ImpurityMeasure criterion : kCriteria) {
        const RegressionTrial t = MakeRegressionTrial(31 + static_cast<std::uint32_t>(criterion), criterion,
                                                      Weights::kHalves, true, false);
        std::vector<double> weights = t.weights;
        for (double& w : weights) w += 0.5;  // none 0, so that every row may be drawn
        for (const bool weighted : {false, true}) {
            const std::string name = CriterionName(criterion) + (weighted ? ", weighted" : "");
            GrowthArguments args = RegressionArguments(static_cast<std::int64_t>(criterion), &t.targets);
            args.max_depth = 8;
            args.max_features = std::max<std::int64_t>(1, static_cast<std::int64_t>(t.X.front().size()) / 3);
            args.n_estimators = 7;
            args.bootstrap = true;
            args.max_samples = static_cast<std::int64_t>(t.X.size());
            args.seed = 1234;
            args.sample_weight = weighted ? &weights : nullptr;
            const ForestModel one = GrownModel(t.X, LabelVector(), args, 1);
            const ForestModel two = GrownModel(t.X, LabelVector(), args, 2);
            ASSERT_EQ(one.trees.size(), 7u) << name;
            EXPECT_TRUE(SameForest(one, two)) << name;
            for (const TreeRecord& tree : one.trees) {
                EXPECT_TRUE(tree.regression()) << name;
                EXPECT_FALSE(tree.weighted()) << name;
            }
            const TreeRecord& a = one.trees[0];
            const TreeRecord& b = one.trees[1];
            const bool differ = a.n_nodes() != b.n_nodes() ||
                                !std::equal(a.counts.begin(), a.counts.end(), b.counts.begin()) ||
                                !std::equal(a.threshold.begin(), a.threshold.end(), b.threshold.begin());
            EXPECT_TRUE(differ) << name << ": the samples differ";
        }
    }
}

// The arguments of a regression growth that MakeGrowthPlan refuses, with
// their messages; CheckTargets gives the same for the targets' own faults.
TEST(RegressionArguments, RefusalsNameTheFault) {
    const FeatureMatrix X = {{0.0}, {1.0}, {2.0}, {3.0}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string wrong_kind =
        "criterion must be 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) or 5 (poisson) for a regression "
        "growth.";
    struct Case {
        const char* name;
        std::int64_t criterion;
        std::vector<double> targets;
        std::int64_t n_classes;
        bool balanced_subsample;
        std::string message;
        bool of_targets;  // CheckTargets refuses it too
    };
    const Case cases[] = {
        {"too few targets", 2, {1.0, 2.0, 3.0}, 1, false, "y must hold one target per row of X.", true},
        {"too many targets", 3, {1.0, 2.0, 3.0, 4.0, 5.0}, 1, false, "y must hold one target per row of X.", true},
        {"length before kind", 0, {1.0}, 1, false, "y must hold one target per row of X.", true},
        {"NaN target", 2, {1.0, nan, 3.0, 4.0}, 1, false, "Every target in y must be finite.", true},
        {"infinite target", 4, {1.0, 2.0, -inf, 4.0}, 1, false, "Every target in y must be finite.", true},
        {"negative Poisson target", 5, {1.0, -0.5, 3.0, 4.0}, 1, false,
         "Some value(s) of y are negative which is not allowed for Poisson regression.", true},
        {"Poisson targets all 0", 5, {0.0, -0.0, 0.0, 0.0}, 1, false,
         "Sum of y is not strictly positive which is necessary for Poisson regression.", true},
        {"NaN before Poisson's sign", 5, {nan, -1.0, 0.0, 0.0}, 1, false, "Every target in y must be finite.", true},
        {"gini", 0, {1.0, 2.0, 3.0, 4.0}, 1, false, wrong_kind, true},
        {"entropy", 1, {1.0, 2.0, 3.0, 4.0}, 1, false, wrong_kind, true},
        {"criterion past the last", 6, {1.0, 2.0, 3.0, 4.0}, 1, false, wrong_kind, true},
        {"negative criterion", -1, {1.0, 2.0, 3.0, 4.0}, 1, false, wrong_kind, true},
        {"two classes", 2, {1.0, 2.0, 3.0, 4.0}, 2, false, "n_classes must be 1 for a regression growth.", false},
        {"no class", 3, {1.0, 2.0, 3.0, 4.0}, 0, false, "n_classes must be 1 for a regression growth.", false},
        {"balanced_subsample", 4, {1.0, 2.0, 3.0, 4.0}, 1, true, "balanced_subsample needs class labels.", false},
    };
    for (const Case& c : cases) {
        GrowthArguments args = RegressionArguments(c.criterion, &c.targets);
        args.n_classes = c.n_classes;
        args.bootstrap = true;
        args.max_samples = 4;
        args.balanced_subsample = c.balanced_subsample;
        ExpectThrowExactly<std::invalid_argument>([&] { MakeGrowthPlan(args, X.size(), 1, LabelVector()); },
                                                  c.message, c.name);
        if (c.of_targets) {
            ExpectThrowExactly<std::invalid_argument>(
                [&] { CheckTargets(c.targets, X.size(), c.criterion, /*forest=*/true); }, c.message, c.name);
        } else {
            EXPECT_NO_THROW(CheckTargets(c.targets, X.size(), c.criterion, /*forest=*/true)) << c.name;
        }
    }
    // A lone tree words a zero Poisson sum as scikit-learn's trees do, which
    // differs from its forest.
    const std::vector<double> zeros = {0.0, 0.0, 0.0, 0.0};
    GrowthArguments lone = RegressionArguments(5, &zeros);
    lone.lone_tree = true;
    const std::string tree_words = "Sum of y is not positive which is necessary for Poisson regression.";
    ExpectThrowExactly<std::invalid_argument>([&] { MakeGrowthPlan(lone, X.size(), 1, LabelVector()); }, tree_words,
                                              "lone tree");
    ExpectThrowExactly<std::invalid_argument>([&] { CheckTargets(zeros, X.size(), 5); }, tree_words, "default");
    // What they border on is taken: Poisson targets of some 0 and a positive
    // sum, negative targets for the other criteria, one class.
    const std::vector<double> some_zero = {0.0, 0.0, 0.25, 0.0};
    const std::vector<double> negative = {-1.0, -2.0, 0.0, 3.0};
    for (const std::int64_t criterion : {2, 3, 4, 5}) {
        const GrowthArguments args = RegressionArguments(criterion, criterion == 5 ? &some_zero : &negative);
        const ForestGrowthPlan plan = MakeGrowthPlan(args, X.size(), 1, LabelVector());
        EXPECT_EQ(plan.params.impurity_measure, MeasureOfCriterion(criterion));
        EXPECT_EQ(plan.params.min_impurity_split, DBL_EPSILON) << criterion;
    }
    // A classification growth refuses a regression criterion in its own words.
    GrowthArguments classes = RegressionArguments(2, nullptr);
    classes.n_classes = 2;
    ExpectThrowExactly<std::invalid_argument>([&] { MakeGrowthPlan(classes, X.size(), 1, LabelVector{0, 1, 0, 1}); },
                                              "criterion must be 0 (gini) or 1 (entropy).");
}

// The weighted sum of |target - weighted median| over the positions in
// `positions`, by brute force (RefDeviation).
double BruteDeviation(const std::vector<double>& targets, const std::vector<double>& weights,
                      const std::vector<std::int32_t>& positions) {
    Weighted pairs;
    for (const std::int32_t q : positions) {
        pairs.emplace_back(targets[static_cast<std::size_t>(q)], weights[static_cast<std::size_t>(q)]);
    }
    return RefDeviation(pairs);
}

// At every division of two scan orders of a node, both sides' deviations
// against brute force: exactly for targets in quarters and weights in
// halves (ties of targets and of weights, whole and unequal weights), and to
// rounding for arbitrary reals.
TEST(MedianTracker, BothSidesMatchBruteForceAtEveryDivision) {
    long checked = 0;
    for (std::uint32_t seed = 1; seed <= 600; ++seed) {
        std::mt19937 rng(seed);
        const bool real = seed % 5 == 0;
        const auto n = static_cast<std::int32_t>(1 + rng() % 40);
        std::vector<double> targets(static_cast<std::size_t>(n));
        std::vector<double> weights(static_cast<std::size_t>(n));
        const std::uint32_t distinct = 1 + rng() % 12;
        for (std::int32_t q = 0; q < n; ++q) {
            const auto k = static_cast<std::size_t>(q);
            targets[k] = real ? std::ldexp(static_cast<double>(rng()), -20) - 2000.0
                              : static_cast<double>(rng() % distinct) / 4.0 - 1.0;
            weights[k] = real ? 0.01 + std::ldexp(static_cast<double>(rng()), -30)
                         : seed % 3 == 0 ? 1.0
                                         : static_cast<double>(1 + rng() % 8) / 2.0;
        }
        // Positions by ascending target, as the splitter numbers them.
        std::vector<std::int32_t> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
            return targets[static_cast<std::size_t>(a)] < targets[static_cast<std::size_t>(b)];
        });
        std::vector<double> sorted_targets, sorted_weights;
        for (const std::int32_t q : order) {
            sorted_targets.push_back(targets[static_cast<std::size_t>(q)]);
            sorted_weights.push_back(weights[static_cast<std::size_t>(q)]);
        }
        MedianTracker tracker;
        tracker.SetNode(sorted_targets.data(), sorted_weights.data(), n);
        for (int scan = 0; scan < 2; ++scan) {
            std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
            std::iota(positions.begin(), positions.end(), 0);
            std::shuffle(positions.begin(), positions.end(), rng);
            tracker.StartScan(positions.data());
            const std::string name = "seed " + std::to_string(seed) + ", scan " + std::to_string(scan);
            const double whole = BruteDeviation(sorted_targets, sorted_weights, positions);
            EXPECT_NEAR(tracker.RightDeviation(), whole, real ? 1e-9 * (1.0 + whole) : 0.0) << name;
            for (std::int32_t k = 1; k < n; ++k) {
                tracker.MoveLeft(positions[static_cast<std::size_t>(k - 1)]);
                const std::vector<std::int32_t> left(positions.begin(), positions.begin() + k);
                const std::vector<std::int32_t> right(positions.begin() + k, positions.end());
                const double expected_left = BruteDeviation(sorted_targets, sorted_weights, left);
                const double expected_right = BruteDeviation(sorted_targets, sorted_weights, right);
                if (real) {
                    EXPECT_NEAR(tracker.LeftDeviation(k), expected_left, 1e-9 * (1.0 + expected_left)) << name << ", k " << k;
                    EXPECT_NEAR(tracker.RightDeviation(), expected_right, 1e-9 * (1.0 + expected_right)) << name << ", k " << k;
                } else {
                    EXPECT_EQ(tracker.LeftDeviation(k), expected_left) << name << ", k " << k;
                    EXPECT_EQ(tracker.RightDeviation(), expected_right) << name << ", k " << k;
                }
                ++checked;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(checked, 10000);
}

// A small node by hand: targets 1, 2, 2, 7 of weights 1, 1, 2, 4 scanned in
// the order 7, 1, 2, 2 (positions 3, 0, 1, 2). After 7 alone the left side
// deviates 0 and the right (1, 2, 2 of weights 1, 1, 2; median 2) by 1;
// after 7 and 1 (weights 4 and 1, median 7) the left by 6, the right (2 of
// weight 3) by 0; after all but the last 2, left 1, 2, 7 of weights 1, 1, 4
// (weight 6, median 7 reached past half) by 6 + 5 = 11, the right by 0.
TEST(MedianTracker, HandCheckedSmallNode) {
    const std::vector<double> targets = {1.0, 2.0, 2.0, 7.0};
    const std::vector<double> weights = {1.0, 1.0, 2.0, 4.0};
    const std::vector<std::int32_t> scan = {3, 0, 1, 2};
    MedianTracker tracker;
    tracker.SetNode(targets.data(), weights.data(), 4);
    tracker.StartScan(scan.data());
    // The whole node: weight 8, half 4 reached at 2 (1 + 1 + 2), the midpoint
    // of 2 and 7, whose deviation is that of either: 1 + 0 + 0 + 20 = 21.
    EXPECT_EQ(tracker.RightDeviation(), 21.0);
    const double left[] = {0.0, 6.0, 11.0};
    const double right[] = {1.0, 0.0, 0.0};
    for (std::int32_t k = 1; k < 4; ++k) {
        tracker.MoveLeft(scan[static_cast<std::size_t>(k - 1)]);
        EXPECT_EQ(tracker.LeftDeviation(k), left[k - 1]) << k;
        EXPECT_EQ(tracker.RightDeviation(), right[k - 1]) << k;
    }
}

}  // namespace
}  // namespace quelm
