// Reading the tensor description dicts that the writers and encode_file_tensors take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/container_writer.hpp"
#include "module/py_bindings.hpp"

namespace zelkio::bindings {

// @return `item` as a dict (subclasses included); TypeError "<function>: every tensor must be a dict".
inline py::dict tensor_dict(const py::handle& item, const std::string& function) {
    if (!py::isinstance<py::dict>(item)) throw py::type_error(function + ": every tensor must be a dict");
    return py::reinterpret_borrow<py::dict>(item);
}

// @return tensor[key] converted to T, or nothing when the key is absent.
template <class T>
std::optional<T> optional_key(const py::dict& tensor, const char* key) {
    if (!tensor.contains(key)) return std::nullopt;
    return py::cast<T>(tensor[key]);
}

// @return tensor["shape"], a sequence whose items are read by position and converted to u64.
inline std::vector<std::uint64_t> shape_from_python(const py::dict& tensor) {
    const auto shape = py::reinterpret_borrow<py::sequence>(tensor["shape"]);
    const std::size_t ndim = py::len(shape);
    std::vector<std::uint64_t> dims;
    dims.reserve(ndim);
    for (std::size_t i = 0; i < ndim; ++i) dims.push_back(py::cast<std::uint64_t>(shape[i]));
    return dims;
}

// Reads one tensor dict in the writer's order, with the core's checks at their places.
// Missing required keys raise the dict's KeyError; values that do not convert, pybind11's errors.
inline tensor_write_entry read_tensor_dict(const py::handle& item, const std::string& path) {
    const py::dict tensor = tensor_dict(item, "write_file");
    tensor_write_entry entry;
    entry.name = py::cast<std::string>(tensor["name"]);
    entry.logical_dtype = py::cast<std::string>(tensor["logical_dtype"]);
    if (auto format = optional_key<std::string>(tensor, "storage_format")) entry.storage_format = std::move(*format);
    entry.shape = shape_from_python(tensor);
    entry.payload.payload_offset = py::cast<std::uint64_t>(tensor["payload_offset"]);
    set_logical_nbytes(entry, optional_key<std::uint64_t>(tensor, "logical_nbytes"));
    entry.payload.stored_nbytes =
        optional_key<std::uint64_t>(tensor, "stored_nbytes").value_or(entry.payload.logical_nbytes);
    entry.payload.flags = optional_key<std::uint32_t>(tensor, "tensor_flags").value_or(0);
    entry.payload.codec = optional_key<std::uint32_t>(tensor, "compression_codec").value_or(0);
    entry.payload.shuffle_elem_size = optional_key<std::uint32_t>(tensor, "shuffle_elem_size").value_or(0);
    entry.payload.checksum_type = optional_key<std::uint32_t>(tensor, "checksum_type").value_or(0);
    set_checksum(entry, optional_key<std::string>(tensor, "checksum"), path);
    entry.src_filename = py::cast<std::string>(tensor["src_filename"]);
    entry.src_offset = py::cast<std::uint64_t>(tensor["src_offset"]);
    return entry;
}

}  // namespace zelkio::bindings
