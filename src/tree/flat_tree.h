#pragma once
// A compact copy of a tree's tests for classifying many rows quickly: 24
// bytes a node instead of a whole Node with its counts, no checks on the way
// down (safe only after the structure has been checked once), and several
// rows walked side by side so their memory loads overlap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace quelm {

class FlatTree {
public:
    explicit FlatTree(const DecisionTree& tree);

    // True when every walk ends at a leaf without leaving the node list:
    // the tree has nodes, every inner node tests a non-negative feature, and
    // each child id lies after its parent's id and inside the list (so no
    // walk can repeat a node). Every grown tree has this shape; an edited
    // one may not, and is then walked by DecisionTree::find_leaf.
    bool well_formed() const { return well_formed_; }
    // How many values a row needs for the unchecked walk: one more than the
    // largest feature any inner node tests.
    std::size_t features_needed() const { return features_needed_; }

    // The leaf ids of `count` rows; requires well_formed() and rows of at
    // least features_needed() values.
    void leaves_of(const double* const* rows, std::size_t count, std::int32_t* leaves) const;

private:
    // A leaf loops back to itself, so rows walked side by side can take
    // further steps after reaching theirs.
    struct FlatNode {
        double threshold;      // NaN for a leaf: the test always fails
        std::int32_t feature;  // 0 for a leaf
        std::int32_t left;
        std::int32_t right;
    };
    std::vector<FlatNode> nodes_;
    std::vector<std::uint8_t> is_leaf_;
    bool well_formed_ = true;
    std::size_t features_needed_ = 0;
};

}  // namespace quelm
