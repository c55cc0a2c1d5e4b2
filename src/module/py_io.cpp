// Bindings of the device buffer, the file readers and their metrics.
#include <cstdint>

#include "io/device_buffer.hpp"
#include "module/py_bindings.hpp"

namespace zelkio::bindings {

void def_read_buffer(py::module_& m) {
    m.def("read_buffer", [](std::uint64_t address, std::uint64_t length) {
        // py::bytes raises "Could not allocate bytes object!" when Python cannot make the object;
        // lengths beyond what a bytes object can hold are refused the same way.
        if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) pybind11::pybind11_fail("Could not allocate bytes object!");
        return py::bytes(static_cast<const char*>(to_pointer(address)), static_cast<size_t>(length));
    });
}

void def_gds_device_buffer(py::module_& m) {
    py::class_<gds_device_buffer>(m, "gds_device_buffer")
        .def(py::init<std::uint64_t, std::uint64_t, bool>())
        .def("cufile_register", &gds_device_buffer::cufile_register)
        .def("cufile_deregister", &gds_device_buffer::cufile_deregister)
        .def("memmove", &gds_device_buffer::memmove)
        .def("get_base_address", &gds_device_buffer::base_address)
        .def("get_length", &gds_device_buffer::length);
}

}  // namespace zelkio::bindings
