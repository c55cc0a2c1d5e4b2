// The binding table, split by subsystem. Each def_* function adds the rows of one subsystem;
// py_module.cpp calls them in the module's definition order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/switches.hpp"

namespace zelkio::bindings {

namespace py = pybind11;

// Runs `call` with the GIL released while the GIL-release switch is on, else with it held.
// The switch is read once, before the call.
template <class Call>
decltype(auto) with_gil_switch(Call&& call) {
    if (gil_release_enabled.load(std::memory_order_relaxed)) {
        py::gil_scoped_release release;
        return call();
    }
    return call();
}

// @return a list of Python ints, such as a tensor's dimensions.
inline py::list to_int_list(std::span<const std::uint64_t> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

// @return a new bytes object holding a copy of `bytes`, such as a checksum field or a digest.
inline py::bytes to_py_bytes(std::span<const std::uint8_t> bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Makes many dicts with the same keys in the same order, such as one per record of a parse:
// the key strings are made once and shared by every dict.
template <std::size_t N>
class keyed_dict_maker {
public:
    explicit keyed_dict_maker(const std::array<const char*, N>& names) {
        for (std::size_t i = 0; i < N; ++i) keys_[i] = py::str(names[i]);
    }

    py::dict operator()(const std::array<py::object, N>& values) const {
        py::dict out;
        for (std::size_t i = 0; i < N; ++i) out[keys_[i]] = values[i];
        return out;
    }

private:
    std::array<py::str, N> keys_;
};

// Pauses Python's cyclic garbage collector while a large result is built. A parse result holds
// hundreds of thousands of fresh tuples and lists, none of which can be part of a cycle, and the
// collector would otherwise rescan all of them many times over while they are made.
class collector_pause {
public:
    collector_pause() : was_enabled_(PyGC_Disable() != 0) {}
    ~collector_pause() {
        if (was_enabled_) PyGC_Enable();
    }
    collector_pause(const collector_pause&) = delete;
    collector_pause& operator=(const collector_pause&) = delete;

private:
    bool was_enabled_;
};

void def_dstorage(py::module_& m);        // init_dstorage and the two streaming classes
void def_runtime_probes(py::module_& m);  // is_cuda_found .. cufile_version
void def_set_debug_log(py::module_& m);
void def_device_helpers(py::module_& m);  // get_alignment_size .. set_numa_node
void def_read_buffer(py::module_& m);
void def_memory_and_loader(py::module_& m);  // cpu_malloc .. memcpy_h2d_async
void def_parse_metadata(py::module_& m);     // parse_metadata_fd, parse_metadata_buffer
void def_encode_file_tensors(py::module_& m);
void def_write_file(py::module_& m);
void def_append_footer_overlay_file(py::module_& m);
void def_gil_release_switch(py::module_& m);
void def_payload_crc32_fd(py::module_& m);
void def_payload_sha256_fd(py::module_& m);
void def_decode_payload_fd(py::module_& m);
void def_decode_chunks_fd(py::module_& m);
void def_parse_kv_fd(py::module_& m);
void def_write_kv_file(py::module_& m);
void def_decode_kv_entry_fd(py::module_& m);
void def_get_cpp_metrics(py::module_& m);
void def_gds_device_buffer(py::module_& m);
void def_verify_x509_signature(py::module_& m);
void def_nogds_file_reader(py::module_& m);
void def_gds_file_reader(py::module_& m);  // gds_file_handle, gds_file_reader
void def_cpp_metrics(py::module_& m);

}  // namespace zelkio::bindings
