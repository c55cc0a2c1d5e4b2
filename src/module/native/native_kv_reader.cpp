// Reading ZELKKV caches for the package: the parse, and entries decoded by the load engine, so
// that every failure reaches Python as the package's exception naming the file and the entry.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "kvcache/kv_container.hpp"
#include "module/native/native_bindings.hpp"
#include "module/py_kv_info.hpp"
#include "module/py_metadata.hpp"
#include "payload/load_engine.hpp"

namespace zelkio::native {
namespace {

// An entry dict of the parse, its payload at `data_start` + its payload_offset, named `name` and
// described by `payload` (the caller keeps both for the load).
load_tensor entry_load(const py::handle& entry_object, std::uint64_t data_start, std::uint64_t destination,
                       std::string& name, payload_descriptor& payload) {
    const auto entry = py::reinterpret_borrow<py::dict>(entry_object);
    load_tensor tensor;
    name = entry["name"].cast<std::string>();
    tensor.name = name;
    tensor.logical_nbytes = entry["logical_nbytes"].cast<std::uint64_t>();
    tensor.shuffle_elem_size = entry["shuffle_elem_size"].cast<std::uint32_t>();
    tensor.destination = destination;
    tensor.payload_label = kv_entry_label;
    tensor.base = data_start;
    tensor.payload = &payload;
    payload.payload_offset = entry["payload_offset"].cast<std::uint64_t>();
    if (std::uint64_t end = 0; __builtin_add_overflow(data_start, payload.payload_offset, &end)) {
        throw py::value_error("entry " + name + ": payload offset overflows");
    }
    payload.stored_nbytes = entry["stored_nbytes"].cast<std::uint64_t>();
    payload.logical_nbytes = tensor.logical_nbytes;
    payload.flags = entry["flags"].cast<std::uint32_t>();
    payload.codec = entry["codec"].cast<std::uint32_t>();
    payload.shuffle_elem_size = tensor.shuffle_elem_size;
    payload.checksum_type = entry["checksum_type"].cast<std::uint32_t>();
    const auto checksum = entry["checksum"].cast<std::string>();
    if (checksum.size() != payload.checksum.size()) {
        throw py::value_error("entry " + name + ": checksum field must be 32 bytes");
    }
    std::memcpy(payload.checksum.data(), checksum.data(), checksum.size());
    return tensor;
}

}  // namespace

void def_kv_reader(py::module_& m) {
    m.def(
        "parse_kv_fd",
        [](int fd, const std::string& path, std::uint64_t file_size) {
            return bindings::with_host_decode_errors(
                [&] { return bindings::kv_container_to_python(parse_kv_fd(fd, path, file_size)); });
        },
        py::arg("fd"), py::arg("path"), py::arg("file_size"),
        "parse_kv_fd of cpp: the ZELKKV cache open at `fd` as a dict (version, metadata, entries,\n"
        "payload_offset). Raises zelkio.FormatError for a file that is not a valid cache, OSError when a\n"
        "read fails.");
    m.def(
        "load_kv_entries",
        [](int fd, const std::string& path, std::uint64_t data_start, const py::list& entries,
           const py::object& destinations, unsigned threads) {
            std::vector<std::uint64_t> addresses(entries.size(), 0);
            if (!destinations.is_none()) {
                addresses = destinations.cast<std::vector<std::uint64_t>>();
                if (addresses.size() != entries.size()) {
                    throw py::value_error("load_kv_entries: one destination per entry is needed");
                }
            }
            std::vector<std::string> names(entries.size());
            std::vector<payload_descriptor> payloads(entries.size());
            std::vector<load_tensor> tensors;
            tensors.reserve(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                tensors.push_back(entry_load(entries[i], data_start, addresses[i], names[i], payloads[i]));
            }
            py::gil_scoped_release release;
            load_tensors(random_access_file::borrow(fd), path, tensors, {.threads = threads});
        },
        py::arg("fd"), py::arg("path"), py::arg("data_start"), py::arg("entries"), py::arg("destinations"),
        py::arg("threads") = 1,
        "Decodes and verifies the `entries` (entry dicts of parse_kv_fd, whose payload_offset counts from\n"
        "`data_start`) of the cache open at `fd` into `destinations` (one host address per entry; None to\n"
        "verify only), on `threads` threads. Raises zelkio.ChecksumError or zelkio.FormatError naming the\n"
        "file and entry, OSError when a read fails.");
}

}  // namespace zelkio::native
