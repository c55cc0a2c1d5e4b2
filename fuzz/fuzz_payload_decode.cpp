// One payload decode over arbitrary stored bytes. The first 16 bytes pick the descriptor
// (flags, codec, shuffle size, checksum type, logical size); the rest are the stored bytes,
// read from an anonymous file. Checksums are made to match so the codecs are reached.
// A decode must end in an exception or in exactly logical_nbytes bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/little_endian.hpp"
#include "fuzz_support.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t descriptor_bytes = 16;
    if (size < descriptor_bytes) return 0;
    const std::span<const std::uint8_t> stored(data + descriptor_bytes, size - descriptor_bytes);

    zelkio::payload_descriptor payload;
    payload.flags = data[0] % 5;  // 4: one unknown flag value
    payload.codec = data[1] % 3;  // 2: one unknown codec
    payload.shuffle_elem_size = data[2] % 17;
    payload.checksum_type = data[3] % 4;  // 3: one unknown checksum type
    // Logical sizes up to 1 MiB: larger ones only cost memory.
    payload.logical_nbytes = zelkio::load_le<std::uint32_t>(data + 4) % (1u << 20);
    // The file holds the last `payload_offset` descriptor bytes in front of the stored bytes.
    payload.payload_offset = data[8] % (descriptor_bytes + 1);
    payload.stored_nbytes = stored.size() + data[9] % 3;  // may claim bytes past the end
    if (payload.checksum_type == zelkio::checksum_types::CRC32) {
        payload.checksum = zelkio::crc32_field(zelkio::crc32_of(stored));
    } else if (payload.checksum_type == zelkio::checksum_types::SHA256) {
        payload.checksum = zelkio::sha256_of(stored);
    }

    const int fd = zelkio::fuzz::memory_file(data + descriptor_bytes - payload.payload_offset,
                                             stored.size() + payload.payload_offset);
    if (fd < 0) return 0;
    try {
        const zelkio::payload_buffer decoded = zelkio::decode_payload(fd, "fuzz", "t", payload, "payload");
        if (decoded.size() != payload.logical_nbytes) std::abort();
    } catch (const std::exception&) {}
    close(fd);
    return 0;
}
