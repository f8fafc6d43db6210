// Forest.to_bytes / Forest.from_bytes: the saved-model format of the core,
// with the interpreter lock released while bytes are written, checked and read.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "model/model_format.h"
#include "sklearn_bindings/bindings.h"

namespace py = pybind11;

void BindModelFormat(py::module_& m, py::class_<quelm::ForestModel>& forest) {
    (void)m;
    forest.def(
        "to_bytes",
        [](const quelm::ForestModel& model, const std::string& header) {
            std::string out;
            {
                py::gil_scoped_release release;
                out = quelm::WriteModel(model, header);
            }
            return py::bytes(out);
        },
        py::arg("header"),
        "The trees and `header` (JSON text) in the saved-model format.");
    forest.def_static(
        "from_bytes",
        [](const py::bytes& data) {
            char* buffer = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
            std::string header;
            quelm::ForestModel model;
            {
                // The bytes object is immutable and held by the caller.
                py::gil_scoped_release release;
                model = quelm::ReadModel(reinterpret_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(size), &header);
            }
            return py::make_tuple(py::str(header), py::cast(std::move(model)));
        },
        py::arg("data"),
        "(header, forest) read from the saved-model format; ValueError naming what is wrong.");
}
