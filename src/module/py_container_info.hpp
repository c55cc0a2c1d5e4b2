// A ZELK parse as Python objects, shared by cpp's parse_metadata_fd and _native's parse_zelk_fd.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "container/container_parser.hpp"

namespace zelkio::bindings {

namespace py = pybind11;

// Makes the tensor record tuples of one parse. Dtypes and storage formats passed the parser's
// checks, so only a few distinct ones exist: each becomes one shared str. The all-zero checksum
// field of checksum-less payloads is one shared bytes object too (bytes are immutable).
class tensor_record_converter {
public:
    tensor_record_converter();

    // (name, index, dtype, shape, payload_offset, logical_nbytes, stored_nbytes, flags,
    //  codec, shuffle_elem_size, checksum_type, checksum, storage_format, chunks),
    // each chunk a tuple of the chunk_descriptor's fields in order; `name` is the tensor's name as text.
    py::tuple operator()(const tensor_record& tensor, const py::str& name);

    // One str shared by every record of this converter for each distinct `value`.
    py::str shared_text(const std::string& value);

private:
    std::vector<std::pair<std::string, py::str>> texts_;
    py::bytes zero_field_;
};

// The tensor record tuples of `tensors`. Names become text here, after every check has passed:
// the first that is not UTF-8 raises the interpreter's decoding error.
py::list tensor_records_to_python(const tensor_records& tensors);

// The parse as a dict: version, metadata, tensor_records (what `tensor_records` returns), segments,
// moe_experts, header_length, payload_end, footer_overlay. `tensor_records` is called after
// everything else is converted (it may take `info.tensors`), so a metadata text that is not UTF-8
// raises before a tensor name that is not.
py::dict container_to_python(const container_info& info, const std::function<py::object()>& tensor_records);

}  // namespace zelkio::bindings
