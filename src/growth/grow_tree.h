#pragma once
// One tree grown from rows already arranged for the search: the entry that
// every classifier and the forest runner grow through.
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/tree_record.h"
#include "growth/draws.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"

namespace quelm {

struct SearchBuffers;

// Grows one tree, trusting input that its caller checked once for many trees
// (the forest's entries do): labels below n_labels, sample indices inside
// the rows (empty: every row once), `resolved` with max_features resolved
// for the columns and a known impurity measure. Only the allocation check
// can still fail; a raised `cancel` flag, checked before every node, ends the
// growth with GrowthCancelled. `buffers`, when given, is where the search
// works (a forest worker's, reused from tree to tree). `row_weights`, when
// given, makes the growth weighted (see PresortedSplitter). `targets`, when
// given (one finite target per row, `resolved` with a regression criterion,
// n_labels 1), makes it a regression tree's, and `y` is not read.
TreeRecord GrowCheckedTree(const TrainingColumns& columns, const LabelVector& y,
                           const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                           const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel = nullptr,
                           SearchBuffers* buffers = nullptr, const std::vector<double>* row_weights = nullptr,
                           const std::vector<double>* targets = nullptr);
// The same into `tree`, whose arrays are replaced and keep their capacity: a
// forest worker grows every tree into one. On an exception `tree` holds a
// part of a tree.
void GrowCheckedTreeInto(const TrainingColumns& columns, const LabelVector& y,
                         const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                         const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel,
                         SearchBuffers* buffers, TreeRecord& tree, const std::vector<double>* row_weights = nullptr,
                         const std::vector<double>* targets = nullptr);

}  // namespace quelm
