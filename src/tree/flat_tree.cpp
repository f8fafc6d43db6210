#include "tree/flat_tree.h"

#include <algorithm>
#include <limits>

namespace quelm {

FlatTree::FlatTree(const DecisionTree& tree) {
    const auto n_nodes = static_cast<std::int64_t>(tree.nodes.size());
    well_formed_ = n_nodes > 0;
    nodes_.reserve(tree.nodes.size());
    is_leaf_.reserve(tree.nodes.size());
    for (std::int64_t id = 0; id < n_nodes; ++id) {
        const Node& node = tree.nodes[static_cast<std::size_t>(id)];
        is_leaf_.push_back(node.is_leaf);
        if (node.is_leaf) {
            const auto self = static_cast<std::int32_t>(id);
            nodes_.push_back(FlatNode{std::numeric_limits<double>::quiet_NaN(), 0, self, self});
            continue;
        }
        nodes_.push_back(FlatNode{node.threshold, node.split_feature, node.left_child_id, node.right_child_id});
        well_formed_ = well_formed_ && node.split_feature >= 0 && node.left_child_id > id &&
                       node.left_child_id < n_nodes && node.right_child_id > id && node.right_child_id < n_nodes;
        features_needed_ = std::max(features_needed_, static_cast<std::size_t>(node.split_feature) + 1);
    }
    // A leaf's self-loop reads feature 0 of the row.
    if (n_nodes > 1) features_needed_ = std::max<std::size_t>(features_needed_, 1);
}

void FlatTree::leaves_of(const double* const* rows, std::size_t count, std::int32_t* leaves) const {
    if (is_leaf_[0]) {
        std::fill(leaves, leaves + count, 0);
        return;
    }
    constexpr std::size_t kLanes = 8;
    const FlatNode* nodes = nodes_.data();
    const std::uint8_t* is_leaf = is_leaf_.data();
    std::size_t first = 0;
    for (; first + kLanes <= count; first += kLanes) {
        std::int32_t id[kLanes] = {};
        bool walking = true;
        while (walking) {
            walking = false;
            for (std::size_t k = 0; k < kLanes; ++k) {
                const FlatNode& node = nodes[id[k]];
                id[k] = node.threshold >= rows[first + k][node.feature] ? node.left : node.right;
                walking |= is_leaf[id[k]] == 0;
            }
        }
        std::copy(id, id + kLanes, leaves + first);
    }
    for (; first < count; ++first) {
        std::int32_t id = 0;
        while (!is_leaf[id]) {
            const FlatNode& node = nodes[id];
            id = node.threshold >= rows[first][node.feature] ? node.left : node.right;
        }
        leaves[first] = id;
    }
}

}  // namespace quelm
