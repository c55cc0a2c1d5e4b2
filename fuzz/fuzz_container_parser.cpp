// The ZELK parser over arbitrary bytes, from memory and from a descriptor holding the same
// bytes: both must end the same way (the same result or the same error).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/little_endian.hpp"
#include "container/container_parser.hpp"
#include "fuzz_support.hpp"

namespace {

std::string describe(const zelkio::container_info& info) {
    std::string out;
    zelkio::encode_metadata(info.metadata, out);
    zelkio::append_le(out, info.header_length);
    zelkio::append_le(out, info.payload_end);
    for (const auto& tensor : info.tensors) {
        out += tensor.name + '/' + tensor.logical_dtype + '/' + tensor.storage_format + '/';
        zelkio::append_le(out, tensor.payload.stored_nbytes);
        zelkio::append_le(out, tensor.chunks.size());
    }
    zelkio::append_le(out, info.segments.size());
    zelkio::append_le(out, info.moe_experts.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string from_memory =
        zelkio::fuzz::outcome([&] { return zelkio::parse_container_memory(data, size, "fuzz"); }, describe);

    const int fd = zelkio::fuzz::memory_file(data, size);
    if (fd >= 0) {
        const std::string from_fd =
            zelkio::fuzz::outcome([&] { return zelkio::parse_container_fd(fd, "fuzz", size); }, describe);
        close(fd);
        if (from_fd != from_memory) std::abort();
    }
    return 0;
}
