#include "container/layout.hpp"

namespace zelkio {

PayloadDescriptor tensor_payload(const tensor_description& tensor) {
    return PayloadDescriptor{
        .payload_offset = tensor.payload_offset,
        .stored_size = tensor.stored_nbytes,
        .logical_size = tensor.logical_nbytes,
        .flags = tensor.tensor_flags,
        .codec = tensor.compression_codec,
        .shuffle_elem_size = tensor.shuffle_elem_size,
        .checksum_type = tensor.checksum_type,
        .checksum = tensor.checksum,
    };
}

}  // namespace zelkio
