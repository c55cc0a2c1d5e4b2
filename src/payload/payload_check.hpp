// The one check of a payload's description and the one check of a container's payload ranges.
// They report what is wrong as a kind, not a message: each container words it its own way and
// looks at the kinds in the order its format fixes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "payload/dtypes.hpp"

namespace zelkio {

// What can be wrong with a payload's description.
enum class payload_problem : std::uint32_t {
    unknown_flags = 1,              // flags beyond COMPRESSED | BYTE_SHUFFLED
    unknown_codec = 2,              // a codec above ZSTD
    compressed_without_codec = 4,   // COMPRESSED with the codec NONE
    codec_without_compression = 8,  // a codec other than NONE without COMPRESSED
    zero_shuffle_size = 16,         // BYTE_SHUFFLED with shuffle_elem_size 0
    shuffle_size_indivisible = 32,  // BYTE_SHUFFLED, logical_nbytes not a multiple of shuffle_elem_size
    range_overflows = 64,           // payload_offset + stored_nbytes beyond 2^64 - 1
};

// Every problem of one description (empty when it has none).
class payload_problems {
public:
    explicit payload_problems(std::uint32_t bits) : bits_(bits) {}
    [[nodiscard]] bool has(payload_problem problem) const { return (bits_ & static_cast<std::uint32_t>(problem)) != 0; }
    [[nodiscard]] bool none() const { return bits_ == 0; }

private:
    std::uint32_t bits_;
};

// @return every problem of `payload`'s flags, codec, shuffle size and byte range (the checksum
// field has its own check, validate_checksum_field).
payload_problems check_payload(const payload_descriptor& payload);

// A payload's bytes [start, end), counted from the start of a container's data section.
using byte_range = std::pair<std::uint64_t, std::uint64_t>;

enum class range_problem { none, overlap, beyond_end };

// Sorts `ranges` by start (then end) and walks them: the first range that starts before the end
// of the one before it overlaps; the first that ends beyond `room` lies beyond the end. The first
// of those met in the walk is returned.
range_problem check_payload_ranges(std::vector<byte_range>& ranges, std::uint64_t room);

}  // namespace zelkio
