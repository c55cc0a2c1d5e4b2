// Bindings of the device buffer, the file readers and their metrics.
#include <cstdint>

#include "io/device_buffer.hpp"
#include "io/gds_file_reader.hpp"
#include "io/metrics.hpp"
#include "io/nogds_file_reader.hpp"
#include "module/py_bindings.hpp"

namespace zelkio::bindings {

void def_read_buffer(py::module_& m) {
    m.def("read_buffer", [](std::uint64_t address, std::uint64_t length) {
        // py::bytes raises "Could not allocate bytes object!" when Python cannot make the object;
        // lengths beyond what a bytes object can hold are refused the same way.
        if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            pybind11::pybind11_fail("Could not allocate bytes object!");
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

void def_get_cpp_metrics(py::module_& m) { m.def("get_cpp_metrics", &get_cpp_metrics); }

// submit_read and wait_read release the GIL only while the GIL-release switch is on; arguments
// are converted and results built with the GIL held.
void def_nogds_file_reader(py::module_& m) {
    py::class_<nogds_file_reader>(m, "nogds_file_reader")
        .def(py::init<bool, std::uint64_t, std::int32_t, bool, std::int32_t>())
        .def("submit_read",
             [](nogds_file_reader& self, std::int32_t fd, const gds_device_buffer& dst, std::int64_t offset,
                std::int64_t length, std::uint64_t ptr_off) {
                 return with_gil_switch([&] { return self.submit_read(fd, dst, offset, length, ptr_off); });
             })
        .def("wait_read", [](nogds_file_reader& self, std::int32_t id) {
            return with_gil_switch([&] { return self.wait_read(id); });
        });
}

void def_gds_file_reader(py::module_& m) {
    py::class_<gds_file_handle>(m, "gds_file_handle").def(py::init<const std::string&, bool, bool>());
    py::class_<gds_file_reader>(m, "gds_file_reader")
        .def(py::init<std::int32_t, bool, std::int32_t>())
        .def(
            "submit_read",
            [](gds_file_reader& self, const gds_file_handle& fh, const gds_device_buffer& dst, std::uint64_t offset,
               std::uint64_t length, std::uint64_t ptr_off, std::uint64_t file_length) {
                return with_gil_switch([&] { return self.submit_read(fh, dst, offset, length, ptr_off, file_length); });
            })
        .def("wait_read", [](gds_file_reader& self, std::int32_t id) {
            return with_gil_switch([&] { return self.wait_read(id); });
        });
}

void def_cpp_metrics(py::module_& m) {
    py::class_<cpp_metrics>(m, "cpp_metrics")
        .def(py::init<>())
        .def_readwrite("bounce_buffer_bytes", &cpp_metrics::bounce_buffer_bytes);
}

}  // namespace zelkio::bindings
