// The ZELK parser over arbitrary bytes, from memory and from a descriptor holding the same
// bytes: both must end the same way (the same result or the same error).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "common/little_endian.hpp"
#include "container/container_parser.hpp"

namespace {

std::string describe(const zelkio::container_info& info) {
    std::string out;
    zelkio::encode_metadata(info.metadata, out);
    zelkio::append_le(out, info.header_length);
    zelkio::append_le(out, info.payload_end);
    for (const auto& tensor : info.tensors) {
        out += tensor.name + '/' + tensor.logical_dtype + '/' + tensor.storage_format + '/';
        zelkio::append_le(out, tensor.stored_nbytes);
        zelkio::append_le(out, tensor.chunks.size());
    }
    zelkio::append_le(out, info.segments.size());
    zelkio::append_le(out, info.moe_experts.size());
    return out;
}

template <class Parse>
std::string outcome(Parse&& parse) {
    try {
        return "ok:" + describe(parse());
    } catch (const std::exception& error) {
        return std::string("error:") + typeid(error).name() + ':' + error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string from_memory = outcome([&] { return zelkio::parse_container_memory(data, size, "fuzz"); });

    const int fd = memfd_create("zelk", 0);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written == size) {
        const std::string from_fd = outcome([&] { return zelkio::parse_container_fd(fd, "fuzz", size); });
        if (from_fd != from_memory) std::abort();
    }
    close(fd);
    return 0;
}
