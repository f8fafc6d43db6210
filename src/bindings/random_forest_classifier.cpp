/*
 * Registers the forest classifier with Python: its constructor, training and prediction. The
 * per-tree settings are bundled by MakeTreeParams, while n_estimators, n_threads and max_samples
 * go to the forest directly. Training and prediction both take rows that are either a held numpy
 * buffer or a converted copy.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/conversion.h"
#include "quelm/random_forest_classifier.h"

namespace py = pybind11;

namespace quelm::bindings {

void BindRandomForestClassifier(py::module_& m) {
    py::class_<RandomForestClassifier>(m, "RandomForestClassifier")
        .def(py::init([](Int32 n_estimators, ImpurityMeasure impurity_measure, Int32 max_depth,
                         Int32 min_samples_split, Int32 min_samples_leaf, Int32 max_features,
                         MaxFeaturesMethod max_features_method, Real min_impurity_split, Int32 n_threads,
                         Int32 max_samples) {
                 // Each Int32 was range-checked during conversion: 2147483648 is one above the
                 // largest accepted value, so the call fails with TypeError before this body runs.
                 return std::make_unique<RandomForestClassifier>(
                     n_estimators.value,
                     MakeTreeParams(impurity_measure, max_depth.value, min_samples_split.value,
                                    min_samples_leaf.value, max_features.value, max_features_method,
                                    min_impurity_split.value),
                     n_threads.value, max_samples.value);
             }),
             py::arg("n_estimators") = Int32{100}, py::arg("impurity_measure") = ImpurityMeasure::kGini,
             py::arg("max_depth") = Int32{2147483647}, py::arg("min_samples_split") = Int32{2},
             py::arg("min_samples_leaf") = Int32{1}, py::arg("max_features") = Int32{-1},
             py::arg("max_features_method") = MaxFeaturesMethod::kSqrt,
             py::arg("min_impurity_split") = Real{0.0}, py::arg("n_threads") = Int32{1},
             py::arg("max_samples") = Int32{-1})
        .def("build_forest",
             [](RandomForestClassifier& f, ClassifiedRows X, Labels y) {
                 // A float64 or float32 array is arranged straight from its buffer.
                 if (X.dense) {
                     // X shares ownership of the numpy buffer, which keeps the memory behind
                     // matrix() held until the call returns.
                     f.BuildForestFromArray(X.dense->matrix(), std::move(y.labels));
                 } else {
                     f.BuildForest(std::move(X.copied.matrix), std::move(y.labels));
                 }
             })
        .def("predict_classes",
             [](const RandomForestClassifier& f, const ClassifiedRows& X) {
                 // For copied rows the RowSource is a temporary that ends with this call, so the
                 // lambda must not keep a reference to it.
                 return ClassifyRows(X, [&](const RowSource& rows) { return f.predict_classes(rows); });
             });
}

}  // namespace quelm::bindings
