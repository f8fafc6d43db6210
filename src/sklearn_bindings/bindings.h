#pragma once
// Registration of the estimators' native module, one function per concept.
#include <pybind11/pybind11.h>

#include "base/forest_model.h"

namespace quelm::sklearn_bindings {

using ForestClass = pybind11::class_<ForestModel>;

// Forest: properties, prediction, tree arrays, subsets and concatenation.
void BindForest(pybind11::module_& m, ForestClass& forest);
// grow_tree, grow_forest, bootstrap_state_at, oob_decision.
void BindGrowth(pybind11::module_& m);
// Forest.to_bytes and Forest.from_bytes, through the core's model format;
// defined with the model format's bindings (model_format.cpp).
void BindModelFormat(pybind11::module_& m, pybind11::class_<ForestModel>& forest);

}  // namespace quelm::sklearn_bindings
