#pragma once
// The limits that training data must respect before any growth may start.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/data.h"

namespace quelm {

// Throws std::invalid_argument, naming the problem, for training data that no
// tree can be grown from: no rows, fewer labels than rows, a row shorter than
// the first one, more rows than a node can count, or a label so large that
// the class count would not fit a 32-bit int.
void CheckTrainingData(const FeatureMatrix& X, const LabelVector& y);
// The label part of the same checks, for `n_rows` training rows.
void CheckTrainingLabels(const LabelVector& y, std::size_t n_rows);

// Throws std::invalid_argument for no training rows at all.
void CheckHasRows(std::size_t n_rows);

// Throws std::invalid_argument for a label at or above `n_labels`, the label
// count a growth sizes its count arrays by.
void CheckLabelsBelow(const LabelVector& y, std::int32_t n_labels);

// Throws std::invalid_argument with the fixed message for a negative label.
void CheckLabelsNotNegative(const LabelVector& y);

// Throws std::invalid_argument for a sample index that is no training row.
void CheckSampleIndices(const std::vector<std::int32_t>& sample_indices, std::size_t n_rows);

// Throws std::bad_alloc when `bytes` exceed the machine's physical memory.
// Such a request would otherwise be granted by the kernel's overcommit and
// end the process through the out-of-memory killer once the memory is
// touched, instead of failing as an exception the caller can handle.
void CheckAllocationFits(std::uint64_t bytes);

// Largest label + 1 over all of y (labels beyond the last row included).
std::int32_t CountLabels(const LabelVector& y);

}  // namespace quelm
