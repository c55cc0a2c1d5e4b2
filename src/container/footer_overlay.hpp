// The footer overlay: a metadata block and a 68-byte trailer appended after a ZELK container's
// data section, which amend its metadata without rewriting it. Only the last trailer counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/bounded_reader.hpp"
#include "format/metadata.hpp"
#include "payload/checksums.hpp"

namespace zelkio {

struct footer_overlay {
    bool present = false;
    std::uint64_t generation = 0;
    std::uint64_t overlay_offset = 0;  // absolute file offset of the block
    std::uint64_t overlay_size = 0;
    std::uint64_t base_size = 0;  // payload_end of the container beneath the overlays
    sha256_digest checksum{};     // SHA-256 of the block
    metadata_dict metadata;
};

// Looks for a trailer in the last 68 bytes before the source's limit and, when there is one,
// validates it and the block it points at. The source's cursor does not move.
// @return the overlay, or one with present = false when the file has no trailer.
// @throws "<path>: ZELK footer overlay ..." messages for a damaged trailer or block, the block's
//         metadata reading errors, and the source's read errors.
footer_overlay read_footer_overlay(bounded_reader& source);

// Keys that shape the layout; an overlay may not change them.
[[nodiscard]] bool is_structural_key(std::string_view key);

// Throws "ZELK footer overlay cannot override structural key: <key>" for the first structural
// key of `overlay`, in its order.
void require_no_structural_keys(const metadata_dict& overlay);

// Sets every overlay pair into `base`: a replaced key keeps its place, a new key goes last.
// With `replaced`, the values it replaced are copied there first.
// @throws as require_no_structural_keys, before changing anything.
void merge_footer_overlay(metadata_dict& base, const metadata_dict& overlay, metadata_dict* replaced = nullptr);

// The bytes an append writes: the block ("ZLTF", pair count, pairs) and the trailer that
// points at it.
std::string encode_footer_overlay_block(const metadata_dict& overlay);
std::string encode_footer_trailer(std::uint64_t generation, std::uint64_t overlay_offset, std::uint64_t overlay_size,
                                  std::uint64_t base_size, const sha256_digest& checksum);

// The fields of a trailer, as encode_footer_trailer lays them out.
struct footer_trailer {
    std::uint32_t magic = 0;
    std::uint64_t generation = 0, overlay_offset = 0, overlay_size = 0, base_size = 0;
    sha256_digest checksum{};
};

// @return the fields of the footer_trailer_size bytes at `raw`, none of them checked.
footer_trailer decode_footer_trailer(const unsigned char* raw);

}  // namespace zelkio
