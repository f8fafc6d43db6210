#pragma once
// quelm's own view of a grown tree: nodes with every field the classifier's
// users read and edit, linked by ids, never pointers, so a tree can be
// copied, moved and stored freely. Growth writes a TreeRecord; this view is
// made from it once, and walked by turning it back into one.
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/tree_record.h"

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
};

// The view of a grown record: parent links, sides, sample counts and
// impurities under `measure` derived from the record's links and counts
// (bit for bit what growth computed), and is_built set.
DecisionTree MakeDecisionTree(const TreeRecord& record, ImpurityMeasure measure);

// The tests of `tree` as a record to walk, so that an edited tree is walked
// by the record's one checked walk (FindLeaf) and flattened like any grown
// one. The record has one count per node, the node's n_samples (0 when
// negative), which only shapes a flattened walk. An inner node whose links
// both read -1 gets a left link that no node has, so that its walk fails as
// a missing child instead of ending there as at a leaf.
TreeRecord WalkRecord(const DecisionTree& tree);

// Majority class of a leaf's counts: the lowest label among equal largest
// counts, 0 for an empty list.
std::int32_t MajorityClass(const std::vector<std::int32_t>& value);

}  // namespace quelm
