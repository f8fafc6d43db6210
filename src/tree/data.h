#pragma once
// Training and prediction data as the native core receives it.
#include <cstdint>
#include <vector>

namespace quelm {

// One row of double feature values per sample; the feature count is the
// length of the first row.
using FeatureMatrix = std::vector<std::vector<double>>;
// One class label per row.
using LabelVector = std::vector<std::int32_t>;

}  // namespace quelm
