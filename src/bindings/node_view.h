#pragma once
// What a Python `Node` object is: its tree and its id, not a pointer into the
// tree's node list. A node list can be replaced at any time (assigning
// `nodes` or `tree`, growing again), and a view that held a pointer would
// then read and write freed memory. The view instead looks its node up on
// every access; once the tree has fewer nodes than its id, access raises
// IndexError. While the id exists, the view reaches the node at that id.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "quelm/decision_tree.h"

namespace quelm::bindings {

class NodeView {
public:
    NodeView(pybind11::object tree_owner, DecisionTree* tree, std::size_t id)
        : owner_(std::move(tree_owner)), tree_(tree), id_(id) {}

    Node& node() const { return tree_->node_at(id_); }
    const pybind11::object& owner() const { return owner_; }

private:
    pybind11::object owner_;  // the Python DecisionTree, which keeps its classifier alive
    DecisionTree* tree_;
    std::size_t id_;
};

}  // namespace quelm::bindings
