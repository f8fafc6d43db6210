#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "growth/tree_params.h"

namespace py = pybind11;

namespace quelm::bindings {

namespace {

// pybind11's enumeration differs from what users of this module rely on in a
// few attributes: repr is the plain "Type.name" text (also used by str), any
// object compares by value (so members of the two enumerations and plain ints
// compare equal), and an enumeration is no index.
template <typename Enum>
void AdjustEnumeration(py::enum_<Enum>& cls) {
    py::object type_str = cls.attr("__str__");
    cls.attr("__repr__") = type_str;
    py::delattr(cls, "__str__");
    // Removed first: def() would otherwise only add an overload behind
    // pybind11's own operator, which always matches.
    for (const char* name : {"__index__", "__eq__", "__ne__", "__hash__"}) py::delattr(cls, name);
    cls.def("__eq__", [](const py::object& self, const py::object& other) {
        return !other.is_none() && py::int_(self).equal(other);
    });
    cls.def("__ne__", [](const py::object& self, const py::object& other) {
        return other.is_none() || py::int_(self).not_equal(other);
    });
    cls.def("__hash__", [](Enum value) { return static_cast<std::uint32_t>(value); });
    // Pickled as a call of the type with the held value, at every protocol.
    // Without this, protocols 0 and 1 would rebuild the object through
    // pybind11's common base type, which makes no instance of itself;
    // registering with copyreg adds nothing to the type.
    py::module_::import("copyreg").attr("pickle")(
        cls, py::cpp_function([](const py::object& self) {
            return py::make_tuple(py::type::of(self), py::make_tuple(py::int_(self)));
        }));
}

}  // namespace

void BindEnumerations(py::module_& m) {
    py::enum_<ImpurityMeasure> impurity(m, "ImpurityMeasure");
    impurity.value("gini", ImpurityMeasure::kGini).value("enthropy", ImpurityMeasure::kEntropy);
    AdjustEnumeration(impurity);

    py::enum_<MaxFeaturesMethod> method(m, "MaxFeaturesMethod");
    method.value("sqrt_method", MaxFeaturesMethod::kSqrt)
        .value("log2_method", MaxFeaturesMethod::kLog2)
        .value("all_method", MaxFeaturesMethod::kAll);
    AdjustEnumeration(method);
}

}  // namespace quelm::bindings
