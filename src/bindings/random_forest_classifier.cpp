#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "forest/random_forest_classifier.h"

namespace py = pybind11;

namespace quelm::bindings {

void BindRandomForestClassifier(py::module_& m) {
    py::class_<RandomForestClassifier>(m, "RandomForestClassifier")
        .def(py::init([](std::int32_t n_estimators, ImpurityMeasure impurity_measure, std::int32_t max_depth,
                         std::int32_t min_samples_split, std::int32_t min_samples_leaf, std::int32_t max_features,
                         MaxFeaturesMethod max_features_method, double min_impurity_split, std::int32_t n_threads,
                         std::int32_t max_samples) {
                 return std::make_unique<RandomForestClassifier>(
                     n_estimators,
                     MakeTreeParams(impurity_measure, max_depth, min_samples_split, min_samples_leaf, max_features,
                                    max_features_method, min_impurity_split),
                     n_threads, max_samples);
             }),
             py::arg("n_estimators") = 100, py::arg("impurity_measure") = ImpurityMeasure::gini,
             py::arg("max_depth") = 2147483647, py::arg("min_samples_split") = 2, py::arg("min_samples_leaf") = 1,
             py::arg("max_features") = -1, py::arg("max_features_method") = MaxFeaturesMethod::sqrt_method,
             py::arg("min_impurity_split") = 0.0, py::arg("n_threads") = 1, py::arg("max_samples") = -1)
        .def("build_forest",
             [](RandomForestClassifier& f, Rows X, Labels y) { f.BuildForest(std::move(X.matrix), std::move(y.labels)); })
        .def("predict_classes",
             [](const RandomForestClassifier& f, const Rows& X) { return f.predict_classes(X.matrix); });
}

}  // namespace quelm::bindings
