/*
 * Copies a tree's tests into a compact node list while checking its shape, then sends whole blocks
 * of rows down it together. Both constructors pass nodes to Add in id order, so list positions
 * equal node ids. A caller consults well_formed() and features_needed(), lays its rows out with
 * Transpose, and only then calls leaves_of, which checks nothing itself.
 */
#include "tree/flat_tree.h"

#include <algorithm>
#include <numeric>

namespace quelm {

FlatTree::FlatTree(const DecisionTree& tree) {
    const auto n_nodes = static_cast<std::int64_t>(tree.nodes.size());
    well_formed_ = n_nodes > 0;
    nodes_.reserve(tree.nodes.size());
    for (std::int64_t id = 0; id < n_nodes; ++id) {
        const Node& node = tree.nodes[static_cast<std::size_t>(id)];
        Add(id, n_nodes, node.is_leaf, node.threshold, node.split_feature, node.left_child_id, node.right_child_id);
    }
}

FlatTree::FlatTree(const TreeRecord& record) {
    const auto n_nodes = static_cast<std::int64_t>(record.n_nodes());
    well_formed_ = n_nodes > 0 && record.left_child.size() == record.n_nodes() &&
                   record.right_child.size() == record.n_nodes() && record.threshold.size() == record.n_nodes();
    // The arrays' lengths must agree before the loop indexes them by one shared id.
    if (!well_formed_) return;
    nodes_.reserve(record.n_nodes());
    for (std::int64_t id = 0; id < n_nodes; ++id) {
        const auto k = static_cast<std::size_t>(id);
        Add(id, n_nodes, IsLeaf(record, k), record.threshold[k], record.feature[k], record.left_child[k],
            record.right_child[k]);
    }
}

void FlatTree::Add(std::int64_t id, std::int64_t n_nodes, bool is_leaf, double threshold, std::int32_t feature,
                   std::int32_t left, std::int32_t right) {
    if (is_leaf) {
        nodes_.push_back(FlatNode{0.0, -1, -1, -1});
        return;
    }
    nodes_.push_back(FlatNode{threshold, feature, left, right});
    // Child ids above the parent's make ids rise along every walk, so it must end. In a list of 5,
    // node 2 may have children 3 and 4, but not 2 or 5.
    well_formed_ = well_formed_ && feature >= 0 && left > id && left < n_nodes && right > id && right < n_nodes;
    // A negative index is skipped because the cast would turn, say, -2 into a huge count.
    if (feature >= 0) features_needed_ = std::max(features_needed_, static_cast<std::size_t>(feature) + 1);
}

void FlatTree::Transpose(const std::vector<double>* const* rows, std::size_t count, std::size_t n_features,
                         std::vector<double>& columns) {
    columns.resize(count * n_features);
    for (std::size_t k = 0; k < count; ++k) {
        const double* row = rows[k]->data();
        // Each row must hold at least n_features values. With count 3, feature 1 of row 2 lands at
        // 1 * 3 + 2 = 5.
        for (std::size_t f = 0; f < n_features; ++f) columns[f * count + k] = row[f];
    }
}

void FlatTree::leaves_of(const double* columns, std::size_t count, std::int32_t* leaves, Workspace& work) const {
    if (count == 0) return;
    work.rows.resize(count);
    work.right.resize(count);
    std::iota(work.rows.begin(), work.rows.end(), 0u);
    std::uint32_t* at = work.rows.data();
    std::uint32_t* right_side = work.right.data();
    std::vector<std::int32_t>& pending = work.pending;
    pending.clear();
    // Triples are pushed as node, begin, end and read back from the end. `count` must fit in 32
    // bits.
    pending.insert(pending.end(), {0, 0, static_cast<std::int32_t>(count)});
    while (!pending.empty()) {
        const std::int32_t end = pending.back();
        const std::int32_t begin = pending[pending.size() - 2];
        const std::int32_t id = pending[pending.size() - 3];
        pending.resize(pending.size() - 3);
        const FlatNode& node = nodes_[static_cast<std::size_t>(id)];
        if (node.feature < 0) {
            for (std::int32_t k = begin; k < end; ++k) leaves[at[k]] = id;
            continue;
        }
        // Branch-free division of the node's rows, left ones kept in place:
        // at most the threshold goes left, larger values and NaN go right.
        const double* column = columns + static_cast<std::size_t>(node.feature) * count;
        std::int32_t n_left = begin;
        std::int32_t n_right = 0;
        for (std::int32_t k = begin; k < end; ++k) {
            // The row is written to both sides, but only one index advances. Since n_left never
            // passes k, no unread row is overwritten. Threshold 1.5 with values {1, 3, 2, 0} keeps
            // rows 0 and 3 on the left and collects 1 and 2, giving the order 0, 3, 1, 2.
            const std::uint32_t row = at[k];
            const std::int32_t goes_left = node.threshold >= column[row];
            at[n_left] = row;
            right_side[n_right] = row;
            n_left += goes_left;
            n_right += 1 - goes_left;
        }
        std::copy(right_side, right_side + n_right, at + n_left);
        // Empty sides are not pushed, so subtrees that no row reaches cost nothing.
        if (n_right > 0) pending.insert(pending.end(), {node.right, n_left, end});
        if (n_left > begin) pending.insert(pending.end(), {node.left, begin, n_left});
    }
}

}  // namespace quelm
