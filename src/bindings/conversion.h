#pragma once
// Argument types of the module and the rules that convert Python values into
// them.
//
// pybind11's own converters are more lenient than this module promises: they
// truncate any number that converts through int() (numpy float32 1.9, a
// Decimal, a Fraction) into an int, accept unordered iterables (sets, dict
// views, generators, map and zip) where a sequence is due, and turn every
// exception raised by a value's own conversion, KeyboardInterrupt included,
// into an argument mismatch. The converters here accept
// - for an int: a Python int or any object with __index__ that is no float,
//   in the 32-bit signed range;
// - for a float: anything that converts through float() (__float__, or
//   __index__);
// - for a list: a sequence that is no str or bytes, read in order, its
//   elements by the rules above;
// and pass an exception that is no ordinary Exception (KeyboardInterrupt,
// SystemExit, ...) or a MemoryError through as itself. Any other failure is
// a value of the wrong type: the call fails with pybind11's TypeError for
// incompatible arguments, and nothing changes.
//
// A 2-D numeric numpy array (1-D integer array for labels) is copied straight
// from its buffer instead of element by element, with the same values the
// element rules give. Rows that a forest classifies or trains on are not
// copied at all when they are a 2-D float64 or float32 array: they are read
// in place.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "prediction/forest_prediction.h"

#include "bindings/constructed_only.h"  // before any use of the NodeView caster
#include "bindings/node_view.h"
#include "base/data.h"

namespace quelm::bindings {

struct Rows {
    FeatureMatrix matrix;
};

// Rows read but not kept (classified, or a forest's training rows): a
// float64 or float32 array's buffer held and read in place, or else the rows
// converted as for Rows.
struct ClassifiedRows {
    std::shared_ptr<Py_buffer> buffer;  // released when the last copy goes
    std::optional<DenseRows> dense;
    Rows copied;
};

// Calls classify(const RowSource&) with the rows as they were loaded.
template <typename Classify>
auto ClassifyRows(const ClassifiedRows& rows, Classify&& classify) {
    if (rows.dense) return classify(static_cast<const RowSource&>(*rows.dense));
    return classify(static_cast<const RowSource&>(MatrixRows(rows.copied.matrix)));
}

struct Labels {
    LabelVector labels;
};

struct Int32 {
    std::int32_t value = 0;
};

struct Real {
    double value = 0.0;
};

struct NodeList {
    std::vector<NodeView> views;
};

// Each returns false (leaving `out` untouched) for a value the rules above
// refuse, and throws pybind11::error_already_set for an exception that must
// reach the caller as itself.
bool LoadInt32(pybind11::handle src, std::int32_t& out);
bool LoadReal(pybind11::handle src, double& out);
bool LoadRows(pybind11::handle src, FeatureMatrix& out);
bool LoadClassifiedRows(pybind11::handle src, ClassifiedRows& out);
bool LoadLabels(pybind11::handle src, LabelVector& out);
bool LoadNodeList(pybind11::handle src, std::vector<NodeView>& out);

}  // namespace quelm::bindings

namespace pybind11::detail {

// A caster for a wrapper of one member, converted by `kLoad`, that shows the
// name of pybind11's own converter of the member's type in signatures, so
// messages and documentation keep their text.
template <typename Wrapper, typename Target, Target Wrapper::*kMember, bool (*kLoad)(handle, Target&)>
struct StrictCaster {
    PYBIND11_TYPE_CASTER(Wrapper, make_caster<Target>::name);

    bool load(handle src, bool /*convert*/) { return src && kLoad(src, value.*kMember); }

    // Used for the rendering of default arguments.
    static handle cast(const Wrapper& src, return_value_policy policy, handle parent) {
        return make_caster<Target>::cast(src.*kMember, policy, parent);
    }
};

template <>
struct type_caster<quelm::bindings::Rows>
    : StrictCaster<quelm::bindings::Rows, quelm::FeatureMatrix, &quelm::bindings::Rows::matrix,
                   &quelm::bindings::LoadRows> {};

// Shown as the rows it stands for, so signatures and messages keep their text.
template <>
struct type_caster<quelm::bindings::ClassifiedRows> {
    PYBIND11_TYPE_CASTER(quelm::bindings::ClassifiedRows, make_caster<quelm::FeatureMatrix>::name);

    bool load(handle src, bool /*convert*/) { return src && quelm::bindings::LoadClassifiedRows(src, value); }

    static handle cast(const quelm::bindings::ClassifiedRows& src, return_value_policy policy, handle parent) {
        return make_caster<quelm::FeatureMatrix>::cast(src.copied.matrix, policy, parent);
    }
};

template <>
struct type_caster<quelm::bindings::Labels>
    : StrictCaster<quelm::bindings::Labels, quelm::LabelVector, &quelm::bindings::Labels::labels,
                   &quelm::bindings::LoadLabels> {};

template <>
struct type_caster<quelm::bindings::Int32>
    : StrictCaster<quelm::bindings::Int32, std::int32_t, &quelm::bindings::Int32::value,
                   &quelm::bindings::LoadInt32> {};

template <>
struct type_caster<quelm::bindings::Real>
    : StrictCaster<quelm::bindings::Real, double, &quelm::bindings::Real::value, &quelm::bindings::LoadReal> {};

template <>
struct type_caster<quelm::bindings::NodeList>
    : StrictCaster<quelm::bindings::NodeList, std::vector<quelm::bindings::NodeView>,
                   &quelm::bindings::NodeList::views, &quelm::bindings::LoadNodeList> {};

}  // namespace pybind11::detail
