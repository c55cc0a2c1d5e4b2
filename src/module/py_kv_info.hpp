// A ZELKKV parse as Python objects, shared by cpp's parse_kv_fd and _native's.
#pragma once

#include <pybind11/pybind11.h>

#include "kvcache/kv_container.hpp"

namespace zelkio::bindings {

namespace py = pybind11;

// The parse as a dict: version, metadata, entries (one dict per entry, in file order),
// payload_offset.
py::dict kv_container_to_python(const kv_container& kv);

}  // namespace zelkio::bindings
