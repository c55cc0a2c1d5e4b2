// Reading the tensor description dicts that write_file and encode_file_tensors take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zelkio::bindings
