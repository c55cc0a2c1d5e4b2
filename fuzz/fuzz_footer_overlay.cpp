// The footer overlay block over arbitrary bytes: the input becomes the block of an otherwise
// valid container whose trailer carries the block's true SHA-256, so every input reaches the
// block's own parsing and the merge.
#include <cstdint>
#include <span>
#include <string>

#include "container/container_parser.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file = zelkio::fuzz::smallest_container();
    const std::uint64_t base_size = file.size();
    const std::span block(data, size);
    file.append(reinterpret_cast<const char*>(data), size);
    try {
        file += zelkio::encode_footer_trailer(1, base_size, size, base_size, zelkio::sha256_of(block));
        (void)zelkio::parse_container_memory(file.data(), file.size(), "fuzz");
    } catch (const std::exception&) {}
    return 0;
}
