#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "bindings/node_view.h"
#include "tree/decision_tree.h"

namespace py = pybind11;

namespace quelm::bindings {

namespace {

// A read-write property of a Node field, reached through the view's checked
// access on every read and write. The assigned value converts as `Arg`
// (conversion.h), whose `member` holds it.
template <typename T, typename Arg>
void BindNodeField(py::class_<NodeView>& cls, const char* name, T Node::*field, T Arg::*member) {
    cls.def_property(
        name, [field](const NodeView& view) -> T { return view.node().*field; },
        [field, member](const NodeView& view, Arg value) { view.node().*field = std::move(value.*member); });
}

// The same for a field that pybind11's own converter assigns.
template <typename T>
void BindNodeField(py::class_<NodeView>& cls, const char* name, T Node::*field) {
    cls.def_property(
        name, [field](const NodeView& view) -> T { return view.node().*field; },
        [field](const NodeView& view, T value) { view.node().*field = std::move(value); });
}

}  // namespace

void BindTreeRecords(py::module_& m) {
    py::class_<NodeView> node(m, "Node");
    BindNodeField(node, "parent_id", &Node::parent_id, &Int32::value);
    BindNodeField(node, "left_child_id", &Node::left_child_id, &Int32::value);
    BindNodeField(node, "right_child_id", &Node::right_child_id, &Int32::value);
    BindNodeField(node, "is_leaf", &Node::is_leaf);
    BindNodeField(node, "impurity", &Node::impurity, &Real::value);
    BindNodeField(node, "split_feature", &Node::split_feature, &Int32::value);
    BindNodeField(node, "threshold", &Node::threshold, &Real::value);
    BindNodeField(node, "n_samples", &Node::n_samples, &Int32::value);
    BindNodeField(node, "value", &Node::value, &Labels::labels);

    py::class_<DecisionTree>(m, "DecisionTree")
        .def_property(
            "nodes",
            [](DecisionTree& tree) {
                // The Python object that this getter was called on (found by
                // address among the live instances); every view holds it.
                py::object self = py::cast(&tree, py::return_value_policy::reference);
                std::vector<NodeView> views;
                views.reserve(tree.nodes.size());
                for (std::size_t id = 0; id < tree.nodes.size(); ++id) views.emplace_back(self, &tree, id);
                return views;
            },
            [](DecisionTree& tree, const NodeList& list) {
                // Copied out before the assignment: the views may point into
                // this very tree.
                std::vector<Node> copies;
                copies.reserve(list.views.size());
                for (const NodeView& view : list.views) copies.push_back(view.node());
                tree.nodes = std::move(copies);
            });
}

}  // namespace quelm::bindings
