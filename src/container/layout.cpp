#include "container/layout.hpp"

namespace zelkio {

payload_descriptor tensor_payload(const tensor_description& tensor) {
    return payload_descriptor{
        .payload_offset = tensor.payload_offset,
        .stored_nbytes = tensor.stored_nbytes,
        .logical_nbytes = tensor.logical_nbytes,
        .flags = tensor.flags,
        .codec = tensor.codec,
        .shuffle_elem_size = tensor.shuffle_elem_size,
        .checksum_type = tensor.checksum_type,
        .checksum = tensor.checksum,
    };
}

}  // namespace zelkio
