#pragma once
// What the plain reference growers of the tests share: the draws of the
// features a search tries (all they share with the core is ShuffleFeatures),
// the threshold rule as written down, and seeded rows of few distinct values.
#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "base/data.h"
#include "base/tree_record.h"
#include "growth/draws.h"
#include "growth/tree_params.h"

namespace quelm {
namespace testing_support {

template <class T>
T Pick(std::mt19937& rng, const std::vector<T>& options) {
    return options[rng() % options.size()];
}

// The threshold between the largest value `lo` on the left and the smallest
// `hi` on the right: their midpoint, unless rounding puts it onto `hi`, in
// which case `lo`; +infinity when `hi` is missing (NaN), so every number
// goes left.
inline double ReferenceThreshold(double lo, double hi) {
    if (std::isnan(hi)) return std::numeric_limits<double>::infinity();
    const double mid = (hi + lo) * 0.5;
    return (mid >= lo && mid < hi) ? mid : lo;
}

// The list of features a reference search walks: every feature, shuffled
// from the order left by the search before whenever fewer than all are
// tried.
class ReferenceFeatureDraws {
public:
    ReferenceFeatureDraws(std::size_t n_features, std::uint64_t max_features, Generator* g)
        : max_features_(max_features), sample_features_(n_features > max_features), g_(g) {
        for (std::size_t f = 0; f < n_features; ++f) features_.push_back(static_cast<std::int32_t>(f));
    }

    // The draws of one search; true when it shuffled.
    bool Draw() {
        if (sample_features_) ShuffleFeatures(features_, *g_);
        return sample_features_;
    }

    std::int32_t operator[](std::size_t j) const { return features_[j]; }
    // Whether a search tries the j-th feature of its list: the first
    // max_features, then, under search_past_max_features, the rest in order
    // until one splits.
    bool Tries(std::size_t j, bool found, bool search_past) const {
        return j < max_features_ || (search_past && !found && j < features_.size());
    }
    std::size_t size() const { return features_.size(); }
    std::uint64_t max_features() const { return max_features_; }

private:
    std::uint64_t max_features_;
    bool sample_features_;
    Generator* g_;
    std::vector<std::int32_t> features_;
};

// What every reference grower reads: the rows, their labels, the label
// count, the parameters, and the features it draws.
class ReferenceGrowerBase {
protected:
    ReferenceGrowerBase(const FeatureMatrix& X, const LabelVector& y, std::int32_t n_labels, const TreeParams& params,
                        std::uint64_t max_features, Generator* g)
        : X_(X), y_(y), n_labels_(n_labels), params_(params), features_(X.front().size(), max_features, g) {}

    const FeatureMatrix& X_;
    const LabelVector& y_;
    std::int32_t n_labels_;
    TreeParams params_;
    ReferenceFeatureDraws features_;
};

// Times each of n_rows rows is drawn: once each for an empty list.
inline std::vector<std::int32_t> DrawCounts(std::size_t n_rows, const std::vector<std::int32_t>& sample_indices) {
    std::vector<std::int32_t> draws(n_rows, sample_indices.empty() ? 1 : 0);
    for (const std::int32_t row : sample_indices) ++draws[static_cast<std::size_t>(row)];
    return draws;
}

// A split as the reference growers over rows find it.
struct ReferenceSplit {
    bool found = false;
    std::int32_t feature = -1;
    double threshold = 0.0;
};

// A node as such a grower describes it to the builder: its entries (draws
// counted), its weight and its impurity.
struct ReferenceNode {
    std::int32_t n = 0;
    double weight = 0.0;
    double impurity = 0.0;
};

// The builder of the reference growers over rows: depth first from an
// explicit stack, left child first, from `root_rows` (ascending), making
// the draws where the core makes them (the root's first search, a node pure
// enough to be a leaf, and a node of too few entries whose weight would
// allow the split). `describe(rows, out)` appends a node's own fields
// (counts, weights, values) to `out` and returns what the rules read;
// `search(rows)` is a node's search with its draws, `draws()` its draws
// alone; `draws_by_weight` counts the nodes that draw for their weight.
template <class Describe, class Search, class Draws>
TreeRecord GrowReferenceRecord(const FeatureMatrix& X, std::vector<std::int32_t> root_rows, std::int32_t n_classes,
                               const TreeParams& params, double min_weight_leaf, Describe&& describe,
                               Search&& search, Draws&& draws, long& draws_by_weight) {
    struct Pending {
        std::vector<std::int32_t> rows;  // ascending
        std::int32_t depth, parent;
        bool is_left;
    };
    TreeRecord out;
    out.n_classes = n_classes;
    std::vector<Pending> stack(1, Pending{std::move(root_rows), 0, -1, false});
    bool first = true;
    while (!stack.empty()) {
        Pending node = std::move(stack.back());
        stack.pop_back();
        const auto id = static_cast<std::int32_t>(out.n_nodes());
        const ReferenceNode facts = describe(node.rows, out);
        const auto passes = [&](double samples) {
            return node.depth < params.max_depth && samples >= static_cast<double>(params.min_samples_split) &&
                   samples >= 2.0 * static_cast<double>(params.min_samples_leaf);
        };
        const bool heavy = facts.weight >= 2.0 * min_weight_leaf;
        const bool splittable = passes(static_cast<double>(facts.n)) && heavy;
        ReferenceSplit split;
        if (splittable) {
            if (first || facts.impurity <= params.min_impurity_split) {
                draws();
            } else {
                split = search(node.rows);
            }
        } else if (heavy && passes(facts.weight)) {
            draws();
            ++draws_by_weight;
        }
        if (first) {
            split = search(node.rows);
            first = false;
        }
        const bool is_leaf = !splittable || !split.found || facts.impurity <= params.min_impurity_split;
        out.left_child.push_back(-1);
        out.right_child.push_back(-1);
        out.feature.push_back(is_leaf ? -1 : split.feature);
        out.threshold.push_back(is_leaf ? 0.0 : split.threshold);
        if (node.parent >= 0) {
            (node.is_left ? out.left_child : out.right_child).mutable_data()[node.parent] = id;
        }
        if (is_leaf) continue;
        Pending left{{}, node.depth + 1, id, true};
        Pending right{{}, node.depth + 1, id, false};
        for (const std::int32_t row : node.rows) {
            const double v = X[static_cast<std::size_t>(row)][static_cast<std::size_t>(split.feature)];
            (v <= split.threshold ? left : right).rows.push_back(row);
        }
        stack.push_back(std::move(right));
        stack.push_back(std::move(left));
    }
    return out;
}

// Sorts `rows` stably by ascending value of feature f, NaN after every
// number, and calls consider(sorted, q, n_left, lo, hi) at each division
// before sorted[q] whose neighbours lo and hi lie more than the tolerance
// apart, up to the first missing value (n_left: the entries before it);
// nothing for a feature constant on the rows. `merges` counts neighbours
// that differ but tie within the tolerance.
template <class Consider>
void ForEachDivision(const FeatureMatrix& X, const std::vector<std::int32_t>& rows,
                     const std::vector<std::int32_t>& draws, std::size_t f, Consider&& consider, long& merges) {
    std::vector<std::int32_t> sorted = rows;
    const auto value = [&](std::int32_t row) { return X[static_cast<std::size_t>(row)][f]; };
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::int32_t a, std::int32_t b) {
        return value(a) < value(b) || (!std::isnan(value(a)) && std::isnan(value(b)));
    });
    if (value(sorted.front()) == value(sorted.back())) return;
    std::int32_t n_left = 0;
    for (std::size_t q = 1; q < sorted.size(); ++q) {
        n_left += draws[static_cast<std::size_t>(sorted[q - 1])];
        const double lo = value(sorted[q - 1]);
        const double hi = value(sorted[q]);
        if (std::isnan(lo)) break;  // no division between two missing values
        if (lo + 1e-8 >= hi) {
            merges += lo != hi ? 1 : 0;
            continue;
        }
        consider(sorted, q, n_left, lo, hi);
    }
}

// Per feature, the few values its rows take, or the earlier feature whose
// values it copies (-1: none), so that features tie exactly.
struct FewValueFeatures {
    std::vector<std::vector<double>> levels;
    std::vector<int> copy_of;

    // A row's values, each drawn from its feature's levels.
    void FillRow(std::mt19937& rng, std::vector<double>& row) const {
        for (std::size_t f = 0; f < row.size(); ++f) {
            row[f] = copy_of[f] >= 0 ? row[static_cast<std::size_t>(copy_of[f])] : levels[f][rng() % levels[f].size()];
        }
    }
};

// Draws, feature after feature, whether it copies an earlier one (one in
// four), its level count (`least` + rng() % `choices`) and each level k as
// level(k).
template <class Level>
FewValueFeatures DrawFewValueFeatures(std::mt19937& rng, std::size_t n_features, std::size_t least,
                                      std::size_t choices, Level&& level) {
    FewValueFeatures features;
    features.levels.resize(n_features);
    features.copy_of.assign(n_features, -1);
    for (std::size_t f = 0; f < n_features; ++f) {
        if (f > 0 && rng() % 4 == 0) features.copy_of[f] = static_cast<int>(rng() % f);
        const std::size_t n_levels = least + rng() % choices;
        for (std::size_t k = 0; k < n_levels; ++k) features.levels[f].push_back(level(k));
    }
    return features;
}

}  // namespace testing_support
}  // namespace quelm

namespace quelm {
namespace testing_support {

// The features of the weighted and regression trials: levels from a small
// pool with neighbours within the tolerance, `large` adding up to 40 levels
// that are multiples of 1/4, `missing` NaN among every feature's levels.
inline FewValueFeatures DrawTrialFeatures(std::mt19937& rng, std::size_t n_features, std::size_t least, bool large,
                                          bool missing) {
    const std::vector<double> pool = {0.0, 1.0, 1.0 + 5e-9, 2.0, 2.0 + 2e-8, 3.5, -1.0, 10.0};
    FewValueFeatures features = DrawFewValueFeatures(rng, n_features, least, large ? 40 : 5, [&](std::size_t k) {
        return large && k >= pool.size() ? static_cast<double>(rng() % 64) / 4.0 : Pick(rng, pool);
    });
    if (missing) {
        for (auto& levels : features.levels) levels.push_back(std::numeric_limits<double>::quiet_NaN());
    }
    return features;
}

}  // namespace testing_support
}  // namespace quelm
