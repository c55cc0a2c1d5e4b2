// The footer overlay block over arbitrary bytes: the input becomes the block of an otherwise
// valid container whose trailer carries the block's true SHA-256, so every input reaches the
// block's own parsing and the merge.
#include <cstdint>
#include <span>
#include <string>

#include "common/little_endian.hpp"
#include "container/container_parser.hpp"
#include "container/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The smallest container: header of no tensors and no metadata, padded to 32 bytes.
    std::string file;
    zelkio::append_le(file, zelkio::zelk_magic);
    zelkio::append_le(file, zelkio::zelk_version);
    file.resize(zelkio::default_alignment);
    const std::uint64_t base_size = file.size();
    const std::span block(data, size);
    file.append(reinterpret_cast<const char*>(data), size);
    try {
        file += zelkio::encode_footer_trailer(1, base_size, size, base_size, zelkio::sha256_of(block));
        (void)zelkio::parse_container_memory(file.data(), file.size(), "fuzz");
    } catch (const std::exception&) {}
    return 0;
}
