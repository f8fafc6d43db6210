#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "growth/decision_tree_classifier.h"

namespace py = pybind11;

namespace quelm::bindings {

void BindDecisionTreeClassifier(py::module_& m) {
    py::class_<DecisionTreeClassifier>(m, "DecisionTreeClassifier")
        .def(py::init([](ImpurityMeasure impurity_measure, std::int32_t max_depth, std::int32_t min_samples_split,
                         std::int32_t min_samples_leaf, std::int32_t max_features,
                         MaxFeaturesMethod max_features_method, double min_impurity_split) {
                 return std::make_unique<DecisionTreeClassifier>(
                     MakeTreeParams(impurity_measure, max_depth, min_samples_split, min_samples_leaf, max_features,
                                    max_features_method, min_impurity_split));
             }),
             py::arg("impurity_measure") = ImpurityMeasure::gini, py::arg("max_depth") = 2147483647,
             py::arg("min_samples_split") = 2, py::arg("min_samples_leaf") = 1, py::arg("max_features") = -1,
             py::arg("max_features_method") = MaxFeaturesMethod::sqrt_method, py::arg("min_impurity_split") = 0.0)
        .def_property(
            "tree", [](DecisionTreeClassifier& c) { return &c.tree; },
            [](DecisionTreeClassifier& c, const DecisionTree& tree) { c.tree = tree; },
            py::return_value_policy::reference_internal)
        .def("build_tree",
             [](DecisionTreeClassifier& c, Rows X, Labels y) { c.BuildTree(std::move(X.matrix), std::move(y.labels)); })
        .def("print_tree", [](const DecisionTreeClassifier& c) { c.print_tree(); })
        .def("predict_classes",
             [](const DecisionTreeClassifier& c, const Rows& X) { return c.predict_classes(X.matrix); });
}

}  // namespace quelm::bindings
