#pragma once
// Argument types for training and prediction data with a fast path for
// arrays that expose the buffer protocol (numpy and the like).
//
// The sequence converters of pybind11 read an array element by element,
// making a Python scalar of each value. A 2-D numeric array (1-D for labels)
// is instead copied straight from its buffer. The fast path accepts only
// what the sequence converters accept, with the same values; everything else
// (other shapes, dtypes or out-of-range labels) falls through to them, so
// refusals and their messages stay exactly the same.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tree/data.h"

namespace quelm::bindings {

struct Rows {
    FeatureMatrix matrix;
};

struct Labels {
    LabelVector labels;
};

// Copies a 2-D buffer of real or integer numbers into `out`; false (and
// `out` untouched) when `src` is no such buffer.
bool LoadRowsFromBuffer(pybind11::handle src, FeatureMatrix& out);
// Copies a 1-D buffer of integers that all fit 32 bits into `out`; false
// (and `out` untouched) otherwise.
bool LoadLabelsFromBuffer(pybind11::handle src, LabelVector& out);

}  // namespace quelm::bindings

namespace pybind11::detail {

// Tries the buffer first, then the sequence converter of the wrapped type,
// whose name the signatures show.
template <typename Wrapper, typename Target, Target Wrapper::*kMember,
          bool (*kFromBuffer)(handle, Target&)>
struct BufferFirstCaster {
    PYBIND11_TYPE_CASTER(Wrapper, make_caster<Target>::name);

    bool load(handle src, bool convert) {
        if (kFromBuffer(src, value.*kMember)) return true;
        make_caster<Target> sequence;
        if (!sequence.load(src, convert)) return false;
        value.*kMember = cast_op<Target&&>(std::move(sequence));
        return true;
    }
};

template <>
struct type_caster<quelm::bindings::Rows>
    : BufferFirstCaster<quelm::bindings::Rows, quelm::FeatureMatrix, &quelm::bindings::Rows::matrix,
                        &quelm::bindings::LoadRowsFromBuffer> {};

template <>
struct type_caster<quelm::bindings::Labels>
    : BufferFirstCaster<quelm::bindings::Labels, quelm::LabelVector, &quelm::bindings::Labels::labels,
                        &quelm::bindings::LoadLabelsFromBuffer> {};

}  // namespace pybind11::detail
