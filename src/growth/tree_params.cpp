/*
 * Packs constructor arguments into TreeParams and turns the feature setting into a count for a
 * given row width. ResolvedMaxFeatures computes that count without changing the parameters;
 * ResolveMaxFeatures stores it and sets the flag that stops a later call from deriving it again.
 */
#include "growth/tree_params.h"

#include <cmath>

namespace quelm {

std::uint64_t WidenMaxFeatures(std::int32_t max_features) {
    // For example, -1 becomes 2^64 - 1, which ResolvedMaxFeatures then caps at n_features.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(max_features));
}

TreeParams MakeTreeParams(ImpurityMeasure impurity_measure, std::int32_t max_depth, std::int32_t min_samples_split,
                          std::int32_t min_samples_leaf, std::int32_t max_features,
                          MaxFeaturesMethod max_features_method, double min_impurity_split) {
    TreeParams params;
    params.impurity_measure = impurity_measure;
    params.max_depth = max_depth;
    params.min_samples_split = min_samples_split;
    params.min_samples_leaf = min_samples_leaf;
    params.max_features = WidenMaxFeatures(max_features);
    params.max_features_method = max_features_method;
    params.min_impurity_split = min_impurity_split;
    return params;
}

std::uint64_t ResolvedMaxFeatures(const TreeParams& params, std::uint64_t n_features) {
    std::uint64_t m = params.max_features;
    // The flag tells a resolved 0, which stays 0, from an unresolved 0, which asks for derivation.
    if (m != 0 || params.max_features_resolved) {
        if (n_features < m) m = n_features;
    } else {
        // Both casts below drop the fraction: 10 features give 3 by square root (3.16) and 3 by
        // log2 (3.32).
        const double f = static_cast<double>(n_features);
        switch (params.max_features_method) {
            case MaxFeaturesMethod::kSqrt:
                m = WidenMaxFeatures(static_cast<std::int32_t>(std::sqrt(f)));
                break;
            case MaxFeaturesMethod::kLog2:
                // log2(0) is -infinity, which has no int32 value to cast to.
                m = n_features == 0 ? 0 : WidenMaxFeatures(static_cast<std::int32_t>(std::log2(f)));
                break;
            case MaxFeaturesMethod::kAll:
                m = n_features;
                break;
            default:  // an unlisted method tries no feature
                break;
        }
    }
    return m;
}

std::uint64_t ResolveMaxFeatures(TreeParams& params, std::uint64_t n_features) {
    // Resolving again for wider rows keeps the stored count; narrower rows lower it.
    params.max_features = ResolvedMaxFeatures(params, n_features);
    params.max_features_resolved = true;
    return params.max_features;
}

}  // namespace quelm
