#include <pybind11/pybind11.h>

#include "sklearn_bindings/bindings.h"

// The native half of quelm_sklearn: growth, prediction and tree arrays on the
// shared core; the estimators themselves are Python.
PYBIND11_MODULE(_core, m) {
    m.doc() = "Native core of quelm_sklearn (private).";
    quelm::sklearn_bindings::ForestClass forest(m, "Forest");
    quelm::sklearn_bindings::BindForest(m, forest);
    quelm::sklearn_bindings::BindGrowth(m);
    // Forest.to_bytes / Forest.from_bytes join here once the model format's
    // bindings (model_format.cpp) are part of the module:
    //     quelm::sklearn_bindings::BindModelFormat(m, forest);
}
