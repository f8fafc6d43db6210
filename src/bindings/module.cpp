#include <pybind11/pybind11.h>

#include <exception>

#include "bindings/bindings.h"

namespace {

newfunc unguarded_object_new = nullptr;

// pybind11's common base type makes an instance only of a bound class. Asked
// for an instance of itself or of a type with no bound base, which is what
// pickling with protocol 0 or 1 asks (copyreg calls the nearest base that has
// a __new__ of its own), it would allocate the object and then throw a C++
// exception across the C API, which ends the process, or leak the object if
// the exception were caught. Here such a request is refused with TypeError
// before anything is allocated.
extern "C" PyObject* GuardedObjectNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (pybind11::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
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
