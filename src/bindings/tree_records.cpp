#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "bindings/node_view.h"
#include "quelm/decision_tree.h"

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

// A `DecisionTree` object keeps its classifier alive, and a `Node` object its
// `DecisionTree`, through references that pybind11 holds on the C++ side
// (the keep-alive of `tree`, the view's owner). A Python subclass that stores
// `self.tree` or its nodes closes a cycle through them, which the garbage
// collector can only free if these types report the references they hold.
// They report them and clear nothing: every such cycle also runs through a
// Python container or instance dictionary, whose clearing breaks it, and the
// views stay usable until they are freed.
int VisitKeptAlive(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // instances of heap types own a reference to it
    const auto* inst = reinterpret_cast<const py::detail::instance*>(self);
    if (!inst->has_patients) return 0;
    const auto& patients = py::detail::get_internals().patients;
    const auto found = patients.find(self);
    if (found == patients.end()) return 0;
    for (PyObject* patient : found->second) Py_VISIT(patient);
    return 0;
}

int VisitViewOwner(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder v_h = inst->get_value_and_holder();
    if (!v_h.holder_constructed()) return 0;  // made by __new__ alone: holds nothing
    Py_VISIT(static_cast<const NodeView*>(v_h.value_ptr())->owner().ptr());
    return 0;
}

// A custom_type_setup that makes the type's instances visible to the
// collector through `traverse`.
py::custom_type_setup CollectedThrough(traverseproc traverse) {
    return py::custom_type_setup([traverse](PyHeapTypeObject* heap_type) {
        heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        heap_type->ht_type.tp_traverse = traverse;
    });
}

}  // namespace

void BindTreeRecords(py::module_& m) {
    py::class_<NodeView> node(m, "Node", CollectedThrough(VisitViewOwner));
    BindNodeField(node, "parent_id", &Node::parent_id, &Int32::value);
    BindNodeField(node, "left_child_id", &Node::left_child_id, &Int32::value);
    BindNodeField(node, "right_child_id", &Node::right_child_id, &Int32::value);
    BindNodeField(node, "is_leaf", &Node::is_leaf);
    BindNodeField(node, "impurity", &Node::impurity, &Real::value);
    BindNodeField(node, "split_feature", &Node::split_feature, &Int32::value);
    BindNodeField(node, "threshold", &Node::threshold, &Real::value);
    BindNodeField(node, "n_samples", &Node::n_samples, &Int32::value);
    BindNodeField(node, "value", &Node::value, &Labels::labels);

    py::class_<DecisionTree>(m, "DecisionTree", CollectedThrough(VisitKeptAlive))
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
