#pragma once
// Registration of the module's six types; each function binds one concept.
#include <pybind11/pybind11.h>

#include "bindings/constructed_only.h"

namespace quelm::bindings {

void BindTreeRecords(pybind11::module_& m);  // Node, DecisionTree
void BindEnumerations(pybind11::module_& m);  // ImpurityMeasure, MaxFeaturesMethod
void BindRandomForestClassifier(pybind11::module_& m);
void BindDecisionTreeClassifier(pybind11::module_& m);

}  // namespace quelm::bindings
