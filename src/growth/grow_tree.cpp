/*
 * Grows one tree from prearranged columns by joining a PresortedSplitter, which finds the splits,
 * to GrowNodesInto, which keeps the stack and writes the nodes. Optional row weights and targets
 * pass through to the search and decide whether the growth is weighted or a regression.
 * GrowCheckedTreeInto fills a record the caller can reuse, and GrowCheckedTree wraps it for a tree
 * that is kept.
 */
#include "growth/grow_tree.h"

#include "base/impurity.h"
#include "growth/grow_nodes.h"
#include "growth/presorted_splitter.h"
#include "growth/training_data.h"

namespace quelm {

void GrowCheckedTreeInto(const TrainingColumns& columns, const LabelVector& y,
                         const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                         const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel,
                         SearchBuffers* buffers, TreeRecord& tree, const std::vector<double>* row_weights,
                         const std::vector<double>* targets) {
    // Comes before the search is built, so a failure here leaves `tree` as it was. With no sample
    // list each row counts once, so the row count stands in for the sample size.
    CheckAllocationFits(PresortedSplitter::MinimumBytes(
        n_labels, sample_indices.empty() ? columns.n_rows() : sample_indices.size()));
    PresortedSplitter search(columns, y, sample_indices, resolved.max_features, resolved.search_past_max_features,
                             resolved.min_samples_leaf, n_labels, resolved.impurity_measure, rng, buffers, cancel,
                             row_weights, resolved.min_weight_fraction_leaf, targets);
    // A regression search supplies each node's impurity along with its split, so no class impurity
    // function is selected and a null one is passed.
    GrowNodesInto(search, resolved, targets != nullptr ? nullptr : SelectImpurity(resolved.impurity_measure),
                  n_labels, cancel, tree);
}

TreeRecord GrowCheckedTree(const TrainingColumns& columns, const LabelVector& y,
                           const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                           const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel,
                           SearchBuffers* buffers, const std::vector<double>* row_weights,
                           const std::vector<double>* targets) {
    TreeRecord tree;
    GrowCheckedTreeInto(columns, y, sample_indices, n_labels, resolved, rng, cancel, buffers, tree, row_weights,
                        targets);
    // The arrays grew by doubling; a copy is exactly as long as its values,
    // and the tree may be kept for long.
    return TreeRecord(tree);
}

}  // namespace quelm
