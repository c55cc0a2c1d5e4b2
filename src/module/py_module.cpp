// Module entry: pybind11's multi-phase definition checks the interpreter version, declares
// sub-interpreters unsupported and runs the definitions below once per interpreter.
#include "module/py_bindings.hpp"

namespace zelkio::bindings {

void def_set_debug_log(py::module_& m) {
    m.def("set_debug_log", [](bool enabled) { debug_log_enabled.store(enabled, std::memory_order_relaxed); });
}

void def_gil_release_switch(py::module_& m) {
    m.def("set_gil_release", [](bool enabled) { gil_release_enabled.store(enabled, std::memory_order_relaxed); });
    m.def("get_gil_release", [] { return gil_release_enabled.load(std::memory_order_relaxed); });
}

}  // namespace zelkio::bindings

PYBIND11_MODULE(cpp, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace zelkio::bindings;
    m.doc() = "zelkio native core: container formats, payload codecs, GPU runtime access and file readers";

    // The streaming setup and classes come first, before the switch is read.
    def_dstorage(m);
    zelkio::apply_gil_release_environment();

    // Functions, in definition order.
    def_runtime_probes(m);
    def_set_debug_log(m);
    def_device_helpers(m);
    def_read_buffer(m);
    def_parse_metadata(m);
    def_parse_kv_fd(m);
    def_encode_file_tensors(m);
    def_write_file(m);
    def_write_kv_file(m);
    def_append_footer_overlay_file(m);
    def_payload_crc32_fd(m);
    def_payload_sha256_fd(m);
    def_verify_x509_signature(m);
    def_decode_payload_fd(m);
    def_decode_kv_entry_fd(m);
    def_decode_chunks_fd(m);
    def_memory_and_loader(m);
    def_get_cpp_metrics(m);
    def_gil_release_switch(m);

    // Classes, in definition order.
    def_gds_device_buffer(m);
    def_nogds_file_reader(m);
    def_gds_file_reader(m);
    def_cpp_metrics(m);
}
