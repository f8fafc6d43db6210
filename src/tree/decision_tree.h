#pragma once
// The records of a grown tree: plain values linked by ids, never pointers,
// so a tree can be copied, moved and stored freely.
#include <cstdint>
#include <vector>

#include "tree/data.h"

namespace quelm {

struct Node {
    std::int32_t parent_id = -1;       // -1 for the root
    std::int32_t left_child_id = -1;   // inner nodes only
    std::int32_t right_child_id = -1;  // inner nodes only
    bool is_left = false;              // false for a right child and the root
    bool is_leaf = true;
    double impurity = 0.0;
    std::int32_t split_feature = -1;  // inner nodes only
    double threshold = 0.0;           // inner nodes only
    std::int32_t n_samples = 0;
    std::vector<std::int32_t> value;  // class counts, n_labels entries
};

// A node's id is its position in `nodes`; node 0 is the root, and ids follow
// a depth-first pre-order with the left subtree before the right one.
struct DecisionTree {
    std::vector<Node> nodes;
    bool is_built = false;

    // The id of the leaf that each row reaches, in row order. Does not look at
    // `is_built`. A tree edited into a broken shape (no nodes, a child id
    // outside the list, a feature outside the row, a cycle) makes it throw
    // std::invalid_argument instead of reading outside memory or looping.
    std::vector<std::int32_t> find_leaves(const FeatureMatrix& rows) const;

    // The node at `id`; throws std::out_of_range when the tree no longer has
    // that many nodes (a view kept from before its tree was replaced).
    Node& node_at(std::size_t id);

    // The leaf id of one row of `n_features` values.
    std::int32_t find_leaf(const double* row, std::size_t n_features) const;
};

// Majority class of a leaf's counts: the lowest label among equal largest
// counts, 0 for an empty list.
std::int32_t MajorityClass(const std::vector<std::int32_t>& value);

}  // namespace quelm
