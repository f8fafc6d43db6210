#include <pybind11/pybind11.h>

#include <exception>

#include "bindings/bindings.h"

namespace {

newfunc unguarded_object_new = nullptr;

// pybind11's common base type throws a C++ exception out of its tp_new when
// it is asked for an instance of itself rather than of a bound class. Pickling
// with protocol 0 or 1 does exactly that (copyreg calls the nearest base that
// has a __new__ of its own), and the exception, crossing the C API, would end
// the process. Here it becomes a TypeError.
extern "C" PyObject* GuardedObjectNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return unguarded_object_new(type, args, kwargs);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
        return nullptr;
    }
}

void GuardObjectBaseConstruction() {
    auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    if (base->tp_new == GuardedObjectNew) return;
    unguarded_object_new = base->tp_new;
    base->tp_new = GuardedObjectNew;
}

}  // namespace

// The enumerations come before both classifiers: a constructor's default
// argument is converted when the constructor is registered, which needs the
// enumeration type to exist already.
PYBIND11_MODULE(quelm, m) {
    GuardObjectBaseConstruction();
    quelm::bindings::BindTreeRecords(m);
    quelm::bindings::BindEnumerations(m);
    quelm::bindings::BindRandomForestClassifier(m);
    quelm::bindings::BindDecisionTreeClassifier(m);
}
