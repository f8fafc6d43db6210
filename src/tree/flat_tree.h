#pragma once
// A compact copy of a tree's tests for classifying many rows quickly: 24
// bytes a node instead of a whole Node with its counts, and no checks on the
// way down (safe only after the structure has been checked once). The rows
// reaching a node are divided between its children together, so each node's
// test is loaded once per call and each row costs one comparison per level,
// with no chain of dependent loads from node to node.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/tree_record.h"
#include "tree/decision_tree.h"

namespace quelm {

class FlatTree {
public:
    explicit FlatTree(const DecisionTree& tree);
    // The same from a tree record, whose leaves have both child ids -1.
    explicit FlatTree(const TreeRecord& record);

    // True when every walk ends at a leaf without leaving the node list:
    // the tree has nodes, every inner node tests a non-negative feature, and
    // each child id lies after its parent's id and inside the list (so no
    // walk can repeat a node). Every grown tree has this shape; an edited
    // one may not, and is then walked by DecisionTree::find_leaf.
    bool well_formed() const { return well_formed_; }
    // How many values a row needs for the unchecked walk: one more than the
    // largest feature any inner node tests.
    std::size_t features_needed() const { return features_needed_; }

    // Buffers for leaves_of, kept by a caller that classifies many blocks.
    struct Workspace {
        std::vector<std::uint32_t> rows;
        std::vector<std::uint32_t> right;
        std::vector<std::int32_t> pending;  // (node, begin, end) triples
    };

    // The leaf ids of `count` rows given column by column: the value of
    // feature f of row k is columns[f * count + k], for f below
    // features_needed(). Requires well_formed(). Columns keep the values a
    // node tests close together, where rows would spread them over a cache
    // line each.
    void leaves_of(const double* columns, std::size_t count, std::int32_t* leaves, Workspace& work) const;

    // Writes rows[0 .. count) column by column into `columns` as leaves_of
    // reads them, for the first n_features values of each row.
    static void Transpose(const std::vector<double>* const* rows, std::size_t count, std::size_t n_features,
                          std::vector<double>& columns);

private:
    // Adds node `id`; a leaf is (0.0, -1, -1, -1).
    void Add(std::int64_t id, std::int64_t n_nodes, bool is_leaf, double threshold, std::int32_t feature,
             std::int32_t left, std::int32_t right);

    struct FlatNode {
        double threshold;
        std::int32_t feature;  // -1 for a leaf
        std::int32_t left;
        std::int32_t right;
    };
    std::vector<FlatNode> nodes_;
    bool well_formed_ = true;
    std::size_t features_needed_ = 0;
};

}  // namespace quelm
