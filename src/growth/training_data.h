#pragma once
// The limits that training data must respect before any growth may start.
#include <cstdint>

#include "tree/data.h"

namespace quelm {

// Throws std::invalid_argument, naming the problem, for training data that no
// tree can be grown from: no rows, fewer labels than rows, a row shorter than
// the first one, more rows than a node can count, or a label so large that
// the class count would not fit a 32-bit int.
void CheckTrainingData(const FeatureMatrix& X, const LabelVector& y);

// Throws std::invalid_argument with the fixed message for a negative label.
void CheckLabelsNotNegative(const LabelVector& y);

// Largest label + 1 over all of y (labels beyond the last row included).
std::int32_t CountLabels(const LabelVector& y);

}  // namespace quelm
