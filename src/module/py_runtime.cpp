// Bindings of the GPU runtime loader and the device helpers. All run with the GIL held.
#include <cstdint>
#include <string>

#include "module/py_bindings.hpp"
#include "runtime/device.hpp"
#include "runtime/gpu_loader.hpp"

namespace zelkio::bindings {

void def_runtime_probes(py::module_& m) {
    m.def("is_cuda_found", &is_cuda_found);
    m.def("is_hip_found", &is_hip_found);
    m.def("is_cufile_found", &is_cufile_found);
    m.def("cufile_version", &cufile_version);
}

void def_device_helpers(py::module_& m) {
    m.def("get_alignment_size", &get_alignment_size);
    m.def("is_gds_supported", [](std::int32_t device) { return is_gds_supported(device); });
    m.def("init_gds", &init_gds);
    m.def("close_gds", &close_gds);
    m.def("get_device_pci_bus", [](std::int32_t device) { return get_device_pci_bus(device); });
    m.def("set_numa_node", [](std::int32_t numa_node) { return set_numa_node(numa_node); });
}

void def_memory_and_loader(py::module_& m) {
    m.def("cpu_malloc", [](std::uint64_t size) { return cpu_malloc(size); });
    m.def("cpu_free", [](std::uint64_t address) { cpu_free(address); });
    m.def("gpu_malloc", [](std::uint64_t size) { return gpu_malloc(size); });
    m.def("gpu_free", [](std::uint64_t address) { gpu_free(address); });
    m.def(
        "load_library_functions", [](const std::string& name) { load_library_functions(name); },
        py::arg("cudart_lib_name") = "");
    m.def("memcpy_h2d_async",
          [](std::uint64_t dst, std::uint64_t src, std::uint64_t count) { return memcpy_h2d_async(dst, src, count); });
}

}  // namespace zelkio::bindings
