#pragma once
// Python can make an instance of a bound class without running its
// constructor: T.__new__(T) allocates the Python object and nothing else.
// pybind11 would hand the methods of such an instance a freshly allocated,
// never constructed native object, and reading it crashes the interpreter.
// The casters below refuse an instance whose native object does not exist,
// as an argument of the wrong type (TypeError), before anything reads it.
// Every binding source includes this header (through bindings.h), so that all
// of them convert these types with the same casters.
#include <pybind11/pybind11.h>

#include <typeinfo>

#include "bindings/node_view.h"
#include "growth/tree_params.h"
#include "quelm/decision_tree.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"

namespace quelm::bindings {

// False only for an instance of the bound type `type` whose native object was
// never made; anything else is left to pybind11's own conversion.
inline bool HasNativeObject(pybind11::handle src, const std::type_info& type) {
    namespace detail = pybind11::detail;
    const detail::type_info* info = detail::get_type_info(type);
    if (info == nullptr || !src || !PyObject_TypeCheck(src.ptr(), info->type)) return true;
    auto* inst = reinterpret_cast<detail::instance*>(src.ptr());
    const detail::value_and_holder v_h = inst->get_value_and_holder(info, /*throw_if_missing=*/false);
    return v_h && v_h.value_ptr() != nullptr;
}

template <typename T>
class ConstructedOnlyCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        return HasNativeObject(src, typeid(T)) && pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace quelm::bindings

#define QUELM_CONSTRUCTED_ONLY(T)                                                   \
    namespace pybind11::detail {                                                    \
    template <>                                                                     \
    class type_caster<T> : public quelm::bindings::ConstructedOnlyCaster<T> {};     \
    }

QUELM_CONSTRUCTED_ONLY(quelm::DecisionTreeClassifier)
QUELM_CONSTRUCTED_ONLY(quelm::RandomForestClassifier)
QUELM_CONSTRUCTED_ONLY(quelm::DecisionTree)
QUELM_CONSTRUCTED_ONLY(quelm::bindings::NodeView)
QUELM_CONSTRUCTED_ONLY(quelm::ImpurityMeasure)
QUELM_CONSTRUCTED_ONLY(quelm::MaxFeaturesMethod)

#undef QUELM_CONSTRUCTED_ONLY
