// TensorRecord and ChunkRecord: one tensor of a ZELK parse and one of its chunks as Python sees
// them, native records read by attribute, which the load engine takes back without conversion.
#pragma once

#include <pybind11/pybind11.h>

#include "container/container_parser.hpp"

namespace zelkio::native {

namespace py = pybind11;

// A tensor record with its name as text, made once by the table (or by the caller).
struct named_record {
    tensor_record record;
    py::str name;
};

// @return the record of a TensorRecord; the binding layer's cast error for anything else.
const tensor_record& record_of(const py::handle& object);

}  // namespace zelkio::native
