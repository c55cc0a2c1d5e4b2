// Bindings of the streaming setup, file handle and stream reader. Everything runs with the GIL
// held; platform failures come back as texts and codes, never as exceptions.
#include <cstdint>
#include <string>

#include "dstorage/stream_reader.hpp"
#include "module/py_bindings.hpp"

namespace zelkio::bindings {

using dstorage::dstorage_file_handle;
using dstorage::dstorage_stream_reader;

void def_dstorage(py::module_& m) {
    // `cudart_dll` is accepted and unused: the GPU runtime comes from load_library_functions.
    m.def(
        "init_dstorage",
        [](std::int32_t device_id, std::uint64_t d3d12_device_ptr, const std::string& cudart_dll,
           const std::string& dstorage_dll_dir) {
            return dstorage::global_dstorage_state().init({device_id, d3d12_device_ptr, dstorage_dll_dir});
        },
        py::arg("device_id") = 0, py::arg("d3d12_device_ptr") = 0, py::arg("cudart_dll") = "",
        py::arg("dstorage_dll_dir") = "");

    py::class_<dstorage_file_handle>(m, "dstorage_file_handle")
        .def(py::init<>())
        .def("open", &dstorage_file_handle::open)
        .def("close", &dstorage_file_handle::close);

    py::class_<dstorage_stream_reader>(m, "dstorage_stream_reader")
        .def(py::init<>())
        .def("is_ready", &dstorage_stream_reader::is_ready)
        .def("read_to_cuda", &dstorage_stream_reader::read_to_cuda, py::arg("fh"), py::arg("dst_cuda_ptr"),
             py::arg("file_offset"), py::arg("total_bytes"))
        .def("last_hresult", [](const dstorage_stream_reader& self) { return std::int64_t{self.last_hresult()}; })
        .def("close", &dstorage_stream_reader::close);
}

}  // namespace zelkio::bindings
