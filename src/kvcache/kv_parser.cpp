#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "kvcache/kv_container.hpp"

namespace zelkio {
namespace {

class kv_parser {
public:
    explicit kv_parser(metadata_source& source) : source_(source) {}

    kv_container parse() {
        unsigned char magic[4];
        source_.read(magic, sizeof magic);
        if (load_le<std::uint32_t>(magic) != zelkkv_magic) fail("invalid ZELKKV magic");
        if (source_.read_u32() != zelkkv_version) fail("unsupported ZELKKV version");
        const std::uint64_t entry_count = source_.read_u64();
        const std::uint64_t metadata_count = source_.read_u64();
        result_.metadata = read_metadata(source_, metadata_count, metadata_kind::zelkkv);
        const std::uint64_t alignment = required_alignment(result_.metadata, source_.path());

        // Each record takes at least its fixed bytes, so the file bounds the reservation.
        result_.entries.reserve(std::min(entry_count, remaining() / kv_record_fixed_size));
        for (std::uint64_t i = 0; i < entry_count; ++i) {
            std::uint32_t reserved = 0;
            result_.entries.push_back(read_entry(reserved));
            check_entry(result_.entries.back(), reserved);
        }

        result_.payload_offset = align_up(source_.position(), alignment, "ZELKKV");
        if (source_.limit() < result_.payload_offset) fail("ZELKKV directory extends beyond file size");
        check_payload_ranges();
        return std::move(result_);
    }

private:
    [[noreturn]] void fail(std::string_view what) const { throw format_error(concat(source_.path(), ": ", what)); }

    std::uint64_t remaining() const { return source_.limit() - source_.position(); }

    kv_entry read_entry(std::uint32_t& reserved) {
        kv_entry e;
        source_.read_long_string(e.name);
        e.layer_id = source_.read_u32();
        e.kv_role = source_.read_u32();
        e.sequence_id = source_.read_u64();
        e.token_start = source_.read_u64();
        e.token_count = source_.read_u64();
        // Dims arrive one by one, so a lying count costs only the dims the file really holds.
        const std::uint32_t ndim = source_.read_u32();
        for (std::uint32_t d = 0; d < ndim; ++d) e.shape.push_back(source_.read_u64());
        source_.read_long_string(e.dtype);
        e.payload_offset = source_.read_u64();
        e.logical_nbytes = source_.read_u64();
        e.stored_nbytes = source_.read_u64();
        e.flags = source_.read_u32();
        e.codec = source_.read_u32();
        e.shuffle_elem_size = source_.read_u32();
        reserved = source_.read_u32();
        e.checksum_type = source_.read_u32();
        source_.read(e.checksum.data(), e.checksum.size());
        return e;
    }

    void check_entry(const kv_entry& e, std::uint32_t reserved) {
        const bool compressed = e.flags & payload_flags::COMPRESSED;
        if (e.name.empty() || e.dtype.empty()) fail("ZELKKV entry has empty name or dtype");
        if (reserved != 0) fail("ZELKKV entry has non-zero reserved field");
        if (e.flags > payload_flags::KNOWN) fail("ZELKKV entry has unknown flags");
        if (e.codec > codecs::ZSTD) fail("ZELKKV entry has unknown codec");
        if (compressed && e.codec == codecs::NONE) fail("compressed ZELKKV entry has NONE codec");
        if (!compressed && e.codec != codecs::NONE) fail("uncompressed ZELKKV entry has non-NONE codec");
        if ((e.flags & payload_flags::BYTE_SHUFFLED) &&
            (e.shuffle_elem_size == 0 || e.logical_nbytes % e.shuffle_elem_size != 0)) {
            fail("byte-shuffled ZELKKV entry has incompatible shuffle size");
        }
        std::uint64_t end = 0;
        if (!checked_add(e.payload_offset, e.stored_nbytes, end)) fail("ZELKKV entry payload range overflows");
        validate_checksum_field(e.checksum_type, e.checksum, source_.path(), kv_entry_label);
        if (e.stored_nbytes != 0) ranges_.emplace_back(e.payload_offset, end);
        require_utf8(e.name);
        require_utf8(e.dtype);
    }

    void check_payload_ranges() {
        std::sort(ranges_.begin(), ranges_.end());
        const std::uint64_t data_size = source_.limit() - result_.payload_offset;
        std::uint64_t previous_end = 0;
        for (const auto& [start, end] : ranges_) {
            if (start < previous_end) fail("ZELKKV entry payload ranges overlap");
            if (end > data_size) fail("ZELKKV entry payload range exceeds file size");
            previous_end = end;
        }
    }

    metadata_source& source_;
    kv_container result_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [start, end) in the data section
};

}  // namespace

kv_container parse_kv(metadata_source& source) { return kv_parser(source).parse(); }

kv_container parse_kv_fd(int fd, const std::string& path, std::uint64_t file_size) {
    metadata_source source(fd, file_size, path, std::string(source_label::zelkkv));
    return parse_kv(source);
}

}  // namespace zelkio
