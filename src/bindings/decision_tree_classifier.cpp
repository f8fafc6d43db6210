/*
 * Registers the single-tree classifier with Python: its constructor, a replaceable tree, and the
 * calls that train, print and predict. Arguments pass through the strict converters of
 * conversion.h, and the lambdas unwrap them into plain numbers and vectors for the C++ class.
 * Training can read a numpy buffer in place, while prediction works on a converted copy of the
 * rows.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ios>
#include <memory>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/print_tree.h"

namespace py = pybind11;

namespace quelm::bindings {

void BindDecisionTreeClassifier(py::module_& m) {
    py::class_<DecisionTreeClassifier>(m, "DecisionTreeClassifier")
        .def(py::init([](ImpurityMeasure impurity_measure, Int32 max_depth, Int32 min_samples_split,
                         Int32 min_samples_leaf, Int32 max_features, MaxFeaturesMethod max_features_method,
                         Real min_impurity_split) {
                 // The py::arg entries pair with the lambda's parameters by position, so both
                 // lists must change together; two of the four neighbouring Int32 values swapped
                 // would still compile.
                 return std::make_unique<DecisionTreeClassifier>(
                     MakeTreeParams(impurity_measure, max_depth.value, min_samples_split.value,
                                    min_samples_leaf.value, max_features.value, max_features_method,
                                    min_impurity_split.value));
             }),
             py::arg("impurity_measure") = ImpurityMeasure::kGini, py::arg("max_depth") = Int32{2147483647},
             py::arg("min_samples_split") = Int32{2}, py::arg("min_samples_leaf") = Int32{1},
             py::arg("max_features") = Int32{-1}, py::arg("max_features_method") = MaxFeaturesMethod::kSqrt,
             py::arg("min_impurity_split") = Real{0.0})
        .def_property(
            "tree", [](DecisionTreeClassifier& c) { return &c.tree; },
            [](DecisionTreeClassifier& c, const DecisionTree& tree) {
                // Copied aside first: copying into the classifier's own
                // storage would leave a mix of both trees if memory ran out
                // part-way.
                DecisionTree copy = tree;
                // Assigns into the existing member, whose address stays the same, so a
                // DecisionTree object handed out earlier refers to the new tree from here on.
                c.tree = std::move(copy);
            },
            py::return_value_policy::reference_internal)
        .def("build_tree",
             [](DecisionTreeClassifier& c, ClassifiedRows X, Labels y) {
                 // A float64 or float32 array is arranged straight from its buffer.
                 if (X.dense) {
                     c.BuildTreeFromArray(X.dense->matrix(), std::move(y.labels));
                 } else {
                     // Reached by lists of rows or an int64 array, for example; the converted rows
                     // belong to this call, so they are moved.
                     c.BuildTree(std::move(X.copied.matrix), std::move(y.labels));
                 }
             })
        .def("print_tree",
             [](const DecisionTreeClassifier& c) {
                 try {
                     c.print_tree();
                 } catch (const std::ios_base::failure&) {
                     // A failed write is the operating system's refusal, as
                     // for Python's own writes.
                     PyErr_SetString(PyExc_OSError, kWriteTreeFailedMessage);
                     // Picks up the Python error set just above, so that call must come first.
                     throw py::error_already_set();
                 }
             })
        .def("predict_classes",
             [](const DecisionTreeClassifier& c, const Rows& X) { return c.predict_classes(X.matrix); });
}

}  // namespace quelm::bindings
