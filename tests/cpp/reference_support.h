#pragma once
// What the plain reference growers of the tests share: the draws of the
// features a search tries (all they share with the core is ShuffleFeatures),
// the threshold rule as written down, and seeded rows of few distinct values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/data.h"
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
