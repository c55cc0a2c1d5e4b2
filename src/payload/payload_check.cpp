#include "payload/payload_check.hpp"

#include <algorithm>

#include "common/checked.hpp"

namespace zelkio {

payload_problems check_payload(const payload_descriptor& payload) {
    std::uint32_t bits = 0;
    const auto add = [&](payload_problem problem) { bits |= static_cast<std::uint32_t>(problem); };
    const bool compressed = payload.flags & payload_flags::COMPRESSED;
    if (payload.flags > payload_flags::KNOWN) add(payload_problem::unknown_flags);
    if (payload.codec > codecs::ZSTD) add(payload_problem::unknown_codec);
    if (compressed && payload.codec == codecs::NONE) add(payload_problem::compressed_without_codec);
    if (!compressed && payload.codec != codecs::NONE) add(payload_problem::codec_without_compression);
    if (payload.flags & payload_flags::BYTE_SHUFFLED) {
        if (payload.shuffle_elem_size == 0) {
            add(payload_problem::zero_shuffle_size);
        } else if (payload.logical_nbytes % payload.shuffle_elem_size != 0) {
            add(payload_problem::shuffle_size_indivisible);
        }
    }
    std::uint64_t end = 0;
    if (!checked_add(payload.payload_offset, payload.stored_nbytes, end)) add(payload_problem::range_overflows);
    return payload_problems(bits);
}

range_problem check_payload_ranges(std::vector<byte_range>& ranges, std::uint64_t room) {
    if (!std::is_sorted(ranges.begin(), ranges.end())) std::sort(ranges.begin(), ranges.end());  // file order mostly
    std::uint64_t previous_end = 0;
    for (const auto& [start, end] : ranges) {
        if (start < previous_end) return range_problem::overlap;
        if (end > room) return range_problem::beyond_end;
        previous_end = end;
    }
    return range_problem::none;
}

}  // namespace zelkio
