#include <pybind11/pybind11.h>

#include "bindings/bindings.h"

// The enumerations come before both classifiers: a constructor's default
// argument is converted when the constructor is registered, which needs the
// enumeration type to exist already.
PYBIND11_MODULE(quelm, m) {
    quelm::bindings::BindTreeRecords(m);
    quelm::bindings::BindEnumerations(m);
    quelm::bindings::BindRandomForestClassifier(m);
    quelm::bindings::BindDecisionTreeClassifier(m);
}
