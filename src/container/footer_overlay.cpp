#include "container/footer_overlay.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "container/layout.hpp"

namespace zelkio {

namespace {

constexpr std::array<std::string_view, 8> structural_keys = {
    zelk_key::alignment,      zelk_key::tensor_info_format, zelk_key::chunk_format, zelk_key::chunk_count,
    zelk_key::segment_format, zelk_key::segment_count,      zelk_key::moe_format,   zelk_key::moe_count,
};

[[noreturn]] void overlay_error(const bounded_reader& source, std::string_view what) {
    throw format_error(concat(source.path(), ": ZELK footer overlay ", what));
}

metadata_dict parse_overlay_block(const std::string& block, const std::string& path) {
    bounded_reader source(block.data(), block.size(), path, std::string(source_label::footer_overlay));
    if (source.read_u32() != footer_magic) throw format_error(concat(path, ": invalid ZELK footer overlay magic"));
    const std::uint64_t count = source.read_u64();
    metadata_dict metadata = read_metadata(source, count, metadata_kind::footer_overlay);
    if (source.position() != block.size()) overlay_error(source, "has trailing bytes");
    return metadata;
}

}  // namespace

footer_overlay read_footer_overlay(bounded_reader& source) {
    footer_overlay overlay;
    const std::uint64_t limit = source.limit();
    if (limit < footer_trailer_size) return overlay;
    const std::uint64_t trailer_start = limit - footer_trailer_size;
    unsigned char trailer[footer_trailer_size];
    source.read_at(trailer_start, trailer, 4);
    if (load_le<std::uint32_t>(trailer) != footer_magic) return overlay;
    source.read_at(trailer_start + 4, trailer + 4, footer_trailer_size - 4);

    const footer_trailer fields = decode_footer_trailer(trailer);
    overlay.generation = fields.generation;
    overlay.overlay_offset = fields.overlay_offset;
    overlay.overlay_size = fields.overlay_size;
    overlay.base_size = fields.base_size;
    overlay.checksum = fields.checksum;

    if (overlay.generation == 0) overlay_error(source, "generation must be non-zero");
    if (overlay.base_size == 0 || overlay.base_size > trailer_start) overlay_error(source, "base size is invalid");
    if (overlay.overlay_size == 0) overlay_error(source, "is empty");
    if (overlay.overlay_offset < overlay.base_size || overlay.overlay_offset > trailer_start ||
        overlay.overlay_size > trailer_start - overlay.overlay_offset) {
        overlay_error(source, "range is invalid");
    }

    std::string block;
    source.read_append_at(overlay.overlay_offset, block, overlay.overlay_size);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    if (sha256_of(bytes) != overlay.checksum) {
        throw checksum_error(concat(source.path(), ": ZELK footer overlay checksum mismatch"));
    }
    overlay.metadata = parse_overlay_block(block, source.path());
    overlay.present = true;
    return overlay;
}

bool is_structural_key(std::string_view key) {
    return std::find(structural_keys.begin(), structural_keys.end(), key) != structural_keys.end();
}

void require_no_structural_keys(const metadata_dict& overlay) {
    for (const metadata_entry& entry : overlay.entries()) {
        if (is_structural_key(entry.key)) {
            throw format_error(concat("ZELK footer overlay cannot override structural key: ", entry.key));
        }
    }
}

void merge_footer_overlay(metadata_dict& base, const metadata_dict& overlay, metadata_dict* replaced) {
    require_no_structural_keys(overlay);
    for (const metadata_entry& entry : overlay.entries()) {
        if (replaced != nullptr) {
            if (const metadata_entry* saved = base.find(entry.key)) replaced->assign_from(base, *saved);
        }
        base.assign_from(overlay, entry);
    }
}

std::string encode_footer_overlay_block(const metadata_dict& overlay) {
    std::string block;
    append_le<std::uint32_t>(block, footer_magic);
    append_le<std::uint64_t>(block, overlay.size());
    encode_metadata(overlay, block);
    return block;
}

std::string encode_footer_trailer(std::uint64_t generation, std::uint64_t overlay_offset, std::uint64_t overlay_size,
                                  std::uint64_t base_size, const sha256_digest& checksum) {
    std::string trailer;
    append_le<std::uint32_t>(trailer, footer_magic);
    append_le<std::uint64_t>(trailer, generation);
    append_le<std::uint64_t>(trailer, overlay_offset);
    append_le<std::uint64_t>(trailer, overlay_size);
    append_le<std::uint64_t>(trailer, base_size);
    trailer.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    return trailer;
}

footer_trailer decode_footer_trailer(const unsigned char* raw) {
    footer_trailer out;
    out.magic = load_le<std::uint32_t>(raw);
    out.generation = load_le<std::uint64_t>(raw + 4);
    out.overlay_offset = load_le<std::uint64_t>(raw + 12);
    out.overlay_size = load_le<std::uint64_t>(raw + 20);
    out.base_size = load_le<std::uint64_t>(raw + 28);
    std::copy_n(raw + 36, out.checksum.size(), out.checksum.begin());
    return out;
}

}  // namespace zelkio
