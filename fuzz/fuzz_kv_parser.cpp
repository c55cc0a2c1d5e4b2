// The ZELKKV parser over arbitrary bytes, from memory and from a descriptor holding the same
// bytes: both must end the same way (the same result or the same error).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/little_endian.hpp"
#include "fuzz_support.hpp"
#include "kvcache/kv_container.hpp"

namespace {

std::string describe(const zelkio::kv_container& kv) {
    std::string out;
    zelkio::encode_metadata(kv.metadata, out);
    zelkio::append_le(out, kv.payload_offset);
    for (const auto& entry : kv.entries) {
        out += entry.name + '/' + entry.dtype + '/';
        zelkio::append_le(out, entry.payload.payload_offset);
        zelkio::append_le(out, entry.payload.stored_nbytes);
        zelkio::append_le(out, entry.shape.size());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string from_memory = zelkio::fuzz::outcome(
        [&] {
            zelkio::bounded_reader source(data, size, "fuzz", std::string(zelkio::source_label::zelkkv));
            return zelkio::parse_kv(source);
        },
        describe);

    const int fd = zelkio::fuzz::memory_file(data, size);
    if (fd >= 0) {
        const std::string from_fd =
            zelkio::fuzz::outcome([&] { return zelkio::parse_kv_fd(fd, "fuzz", size); }, describe);
        close(fd);
        if (from_fd != from_memory) std::abort();
    }
    return 0;
}
