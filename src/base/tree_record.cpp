/*
 * Derives per-node impurities from a stored tree and walks a row from the root to its leaf.
 * Impurities are copied for regression trees and recomputed for classification trees, from weights
 * where the tree has them and from counts otherwise. The walk checks each link and feature index
 * before using it.
 */
#include "base/tree_record.h"

#include <stdexcept>

#include "base/impurity.h"

namespace quelm {

std::vector<double> NodeImpurities(const TreeRecord& record, ImpurityMeasure measure) {
    // Entered when either the tree or the measure is of the regression kind; the inner test then
    // refuses the pair unless both are.
    if (record.regression() || IsRegressionCriterion(measure)) {
        if (!record.regression() || !IsRegressionCriterion(measure)) {
            throw std::invalid_argument("Unknown impurity measure.");
        }
        return std::vector<double>(record.impurities.begin(), record.impurities.end());
    }
    const auto nc = static_cast<std::size_t>(record.n_classes);
    std::vector<double> impurities(record.n_nodes());
    if (record.weighted()) {
        const WeightedImpurityFunction impurity = SelectWeightedImpurity(measure);
        for (std::size_t k = 0; k < impurities.size(); ++k) {
            // Node k's classes are contiguous: with 3 classes, node 2 starts at element 6.
            const double* weights = record.class_weights.data() + k * nc;
            impurities[k] = impurity(weights, NodeWeight(record, k), record.n_classes);
        }
        return impurities;
    }
    const ImpurityFunction impurity = SelectImpurity(measure);
    // One buffer serves all nodes, because each pass overwrites every class entry.
    std::vector<std::int32_t> counts(nc);
    for (std::size_t k = 0; k < impurities.size(); ++k) {
        for (std::size_t c = 0; c < nc; ++c) counts[c] = record.counts[k * nc + c];
        impurities[k] = impurity(counts, NodeSamples(record, k), record.n_classes);
    }
    return impurities;
}

std::int32_t FindLeaf(const TreeRecord& record, const double* row, std::size_t n_features) {
    const std::size_t n_nodes = record.n_nodes();
    if (n_nodes == 0) {
        throw std::invalid_argument("The decision tree has no nodes.");
    }
    std::size_t id = 0;
    // A walk that visits more nodes than the tree has must be going round a
    // cycle of child links.
    for (std::size_t steps = 0; !IsLeaf(record, id); ++steps) {
        if (steps >= n_nodes) {
            throw std::invalid_argument("The child links of the decision tree form a cycle.");
        }
        const std::int32_t feature = record.feature[id];
        if (feature < 0) {
            throw std::invalid_argument("A node of the decision tree tests a negative feature index.");
        }
        // The negative case has to be ruled out first: cast to size_t, -1 would become huge and be
        // reported as a short row.
        if (static_cast<std::size_t>(feature) >= n_features) {
            throw std::invalid_argument("A row has fewer features than the decision tree tests.");
        }
        const double x = row[feature];
        // A value equal to the threshold goes left. NaN compares false and so goes right.
        const std::int32_t next = record.threshold[id] >= x ? record.left_child[id] : record.right_child[id];
        // A node with just one child set to -1 is no leaf, so taking that side ends here.
        if (next < 0 || static_cast<std::size_t>(next) >= n_nodes) {
            throw std::invalid_argument("A node of the decision tree has a child id outside the tree.");
        }
        id = static_cast<std::size_t>(next);
    }
    return static_cast<std::int32_t>(id);
}

}  // namespace quelm
