// Forest.to_bytes / Forest.from_bytes: the saved-model format of the core,
// with the interpreter lock released while bytes are written, checked and read.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/model_format.h"
#include "sklearn_bindings/bindings.h"
#include "sklearn_bindings/released_lock.h"

namespace py = pybind11;

namespace quelm::sklearn_bindings {

void BindModelFormat(py::module_& m, py::class_<ForestModel>& forest) {
    m.def("model_allocation_bound", &ModelAllocationBound, py::arg("size"),
          "The bytes that a size declared in a model of `size` bytes may make a reader allocate.");
    forest.def(
        "to_bytes",
        [](const ForestModel& model, const std::string& header) {
            // The model is written straight into the bytes object that is
            // returned: no second copy of megabytes of trees.
            std::size_t size = 0;
            {
                ReleasedLock release;
                size = ValidModelSize(model, header);  // every Forest object is valid
            }
            // `size` counts bytes of arrays held in memory, so it fits in Py_ssize_t.
            py::bytes out = py::reinterpret_steal<py::bytes>(
                PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            if (!out) throw py::error_already_set();
            auto* buffer = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
            {
                // Nothing else holds the new object yet.
                ReleasedLock release;
                WriteModelInto(model, header, buffer, size);
            }
            return out;
        },
        py::arg("header"),
        "The trees and `header` (JSON text) in the saved-model format.");
    forest.def_static(
        "from_bytes",
        [](const py::bytes& data) {
            char* buffer = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
            // The model's arrays view the bytes where they can (see ReadModel),
            // so the model holds a reference to the bytes object, immutable
            // as it is, and gives it back under the interpreter lock.
            PyObject* bytes = data.inc_ref().ptr();
            const std::shared_ptr<const void> owner(bytes, [](const void* object) {
                py::gil_scoped_acquire gil;
                Py_DECREF(static_cast<PyObject*>(const_cast<void*>(object)));
            });
            std::string header;
            ForestModel model;
            {
                ReleasedLock release;
                model = ReadModel(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(size),
                                  &header, owner);
            }
            return py::make_tuple(py::str(header), py::cast(std::move(model)));
        },
        py::arg("data"),
        "(header, forest) read from the saved-model format; ValueError naming what is wrong.");
}

}  // namespace quelm::sklearn_bindings
