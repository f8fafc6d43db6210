#pragma once
// The hyper-parameters that govern the growth of every tree.
#include <cstdint>

#include "base/impurity.h"

namespace quelm {

// May hold a value that is no member, which resolves to 0 features.
enum class MaxFeaturesMethod : std::uint32_t { kSqrt = 0, kLog2 = 1, kAll = 2 };

struct TreeParams {
    ImpurityMeasure impurity_measure = ImpurityMeasure::kGini;
    std::int32_t max_depth = 2147483647;  // the root has depth 0
    std::int32_t min_samples_split = 2;
    std::int32_t min_samples_leaf = 1;
    // Features tried per node; 0 derives the count from max_features_method.
    // Overwritten by every growth with the count it resolved.
    std::uint64_t max_features = static_cast<std::uint64_t>(-1);
    // Set once a growth has resolved max_features: the stored count is then
    // final, 0 included (log2 of one feature), and no longer derived anew.
    bool max_features_resolved = false;
    MaxFeaturesMethod max_features_method = MaxFeaturesMethod::kSqrt;
    double min_impurity_split = 0.0;
    // A side of a split must weigh at least this share of the tree's total
    // weight (its sample count when unweighted), and a node twice that.
    double min_weight_fraction_leaf = 0.0;
    // When set, a node none of whose first max_features shuffled features
    // admits a split goes on down the rest of its shuffled list, in order,
    // until one does or the list ends (scikit-learn's rule); when clear, the
    // node becomes a leaf. Changes no generator draw.
    bool search_past_max_features = false;
};

// The parameters as both classifiers' constructors take them, max_features
// as a 32-bit int.
TreeParams MakeTreeParams(ImpurityMeasure impurity_measure, std::int32_t max_depth, std::int32_t min_samples_split,
                          std::int32_t min_samples_leaf, std::int32_t max_features,
                          MaxFeaturesMethod max_features_method, double min_impurity_split);

// Widens a constructor's 32-bit `max_features` by sign extension, so every
// negative value becomes a count larger than any feature count.
std::uint64_t WidenMaxFeatures(std::int32_t max_features);

// The number of features tried per node for rows of `n_features` values.
std::uint64_t ResolvedMaxFeatures(const TreeParams& params, std::uint64_t n_features);
// The same, written back into params (max_features and max_features_resolved).
std::uint64_t ResolveMaxFeatures(TreeParams& params, std::uint64_t n_features);

}  // namespace quelm
