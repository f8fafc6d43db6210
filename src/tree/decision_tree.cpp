/*
 * Sends rows of feature values from a tree's root to their leaves and picks a class from a leaf's
 * counts. One row walks with each link and feature index checked before use. Given enough rows,
 * the tree is first copied into a FlatTree, whose constructor checks the structure once. Rows long
 * enough for its tests then go through that copy in blocks, while short rows, or all rows of a
 * broken tree, take the checked walk.
 */
#include "tree/decision_tree.h"

#include "tree/flat_tree.h"
#include "tree/prediction_sizes.h"

#include <algorithm>
#include <stdexcept>

namespace quelm {

std::int32_t DecisionTree::find_leaf(const double* row, std::size_t n_features) const {
    const std::size_t n_nodes = nodes.size();
    if (n_nodes == 0) {
        throw std::invalid_argument("The decision tree has no nodes.");
    }
    std::size_t id = 0;
    // A walk that visits more nodes than the tree has must be going round a
    // cycle of edited child links.
    for (std::size_t steps = 0; !nodes[id].is_leaf; ++steps) {
        // A sound walk repeats no node, so at most n_nodes - 1 inner nodes precede the leaf. In a
        // one-node tree whose child is itself, step 0 passes and step 1 throws.
        if (steps >= n_nodes) {
            throw std::invalid_argument("The child links of the decision tree form a cycle.");
        }
        const Node& node = nodes[id];
        if (node.split_feature < 0) {
            throw std::invalid_argument("A node of the decision tree tests a negative feature index.");
        }
        if (static_cast<std::size_t>(node.split_feature) >= n_features) {
            throw std::invalid_argument("A row has fewer features than the decision tree tests.");
        }
        const double x = row[node.split_feature];
        // Equality goes left; NaN compares false and goes right. FlatTree uses the same
        // comparison, so both walks agree.
        const std::int32_t next = node.threshold >= x ? node.left_child_id : node.right_child_id;
        if (next < 0 || static_cast<std::size_t>(next) >= n_nodes) {
            throw std::invalid_argument("A node of the decision tree has a child id outside the tree.");
        }
        id = static_cast<std::size_t>(next);
    }
    return static_cast<std::int32_t>(id);
}

Node& DecisionTree::node_at(std::size_t id) {
    if (id >= nodes.size()) {
        throw std::out_of_range("This node no longer exists: its tree was replaced by one with fewer nodes.");
    }
    return nodes[id];
}

std::vector<std::int32_t> DecisionTree::find_leaves(const FeatureMatrix& rows) const {
    std::vector<std::int32_t> leaves(rows.size());
    // Checking the structure once pays off over many rows; a few rows walk
    // with checks at every step, and so does any row too short for the
    // unchecked walk.
    if (rows.size() >= kFlattenFrom) {
        const FlatTree flat(*this);
        if (flat.well_formed()) {
            std::vector<const std::vector<double>*> long_rows;
            std::vector<std::size_t> positions;
            long_rows.reserve(rows.size());
            positions.reserve(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // A shorter row may still reach a leaf when its path skips the highest features,
                // so it is tried with checks rather than rejected.
                if (rows[i].size() >= flat.features_needed()) {
                    long_rows.push_back(&rows[i]);
                    positions.push_back(i);
                } else {
                    leaves[i] = find_leaf(rows[i].data(), rows[i].size());
                }
            }
            std::vector<double> packed;
            std::vector<std::int32_t> found(kPredictionBlock);
            for (std::size_t begin = 0; begin < long_rows.size(); begin += kPredictionBlock) {
                const std::size_t count = std::min(kPredictionBlock, long_rows.size() - begin);
                FlatTree::Pack(&long_rows[begin], count, flat.features_needed(), packed);
                flat.LeavesOf(packed.data(), count, flat.features_needed(), found.data());
                // Results come in packed order; `positions` puts them back into the caller's row
                // order.
                for (std::size_t k = 0; k < count; ++k) leaves[positions[begin + k]] = found[k];
            }
            return leaves;
        }
    }
    // With a broken tree this throws only if some row's path meets the broken part.
    for (std::size_t i = 0; i < rows.size(); ++i) leaves[i] = find_leaf(rows[i].data(), rows[i].size());
    return leaves;
}

std::int32_t MajorityClass(const std::vector<std::int32_t>& value) {
    if (value.empty()) return 0;
    std::int32_t best_count = value[0];
    std::int32_t best = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
        // Strictly greater keeps the first of equal counts: {2, 5, 5} moves to class 1 at k = 1
        // and stays there.
        if (value[k] > best_count) {
            best_count = value[k];
            best = static_cast<std::int32_t>(k);
        }
    }
    return best;
}

}  // namespace quelm
