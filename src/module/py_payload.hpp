// The one-payload decoder binding, shared by the tensor and the KV container.
#pragma once

#include <string>

#include "module/py_bindings.hpp"

namespace zelkio::bindings {

// Defines `name`(fd, path, name, payload_offset, stored_nbytes, logical_nbytes, flags, codec,
// shuffle_elem_size, checksum_type, checksum, dst_ptr, dst_is_gpu) -> None: the checksum must be
// 32 bytes (else `checksum_size_message`, checked with the GIL held); the decode, labelled
// `label`, and the copy run with the GIL released.
void def_payload_decoder(py::module_& m, const char* name, std::string label, const char* checksum_size_message);

}  // namespace zelkio::bindings
