// TensorTable: the tensor directory of one ZELK parse, kept as the parser's records instead of
// one Python tuple per tensor. Readers look tensors up, allocate their memory and load them
// through it without a Python object per tensor beyond what they hand to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <pybind11/pybind11.h>

#include "container/container_parser.hpp"
#include "module/py_container_info.hpp"

namespace zelkio::native {

namespace py = pybind11;

class tensor_table {
public:
    // The names become text here, after every check of the parse has passed: the first that is
    // not UTF-8 raises the interpreter's decoding error.
    tensor_table(std::deque<tensor_record> tensors, std::uint64_t data_start);

    std::size_t size() const { return tensors_.size(); }
    const tensor_record& operator[](std::size_t position) const { return tensors_[position]; }
    // The file offset the records' payload offsets count from.
    std::uint64_t data_start() const { return data_start_; }
    const py::list& names() const { return names_; }

    // The record tuple parse_metadata_fd gives for the tensor at `position` (negative counts from
    // the end); IndexError outside the table.
    py::tuple record(std::ptrdiff_t position);

    // The positions `selection` names: a sequence of ints, each checked against the table
    // (IndexError; no negative positions), or None for every tensor in order.
    std::vector<std::size_t> positions(const py::handle& selection) const;

private:
    std::deque<tensor_record> tensors_;
    std::uint64_t data_start_;
    py::list names_;
    bindings::tensor_record_converter to_python_;
};

}  // namespace zelkio::native
