#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "kvcache/kv_container.hpp"
#include "payload/payload_check.hpp"

namespace zelkio {
namespace {

class kv_parser {
public:
    explicit kv_parser(bounded_reader& source) : source_(source) {}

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
        e.payload.payload_offset = source_.read_u64();
        e.payload.logical_nbytes = source_.read_u64();
        e.payload.stored_nbytes = source_.read_u64();
        e.payload.flags = source_.read_u32();
        e.payload.codec = source_.read_u32();
        e.payload.shuffle_elem_size = source_.read_u32();
        reserved = source_.read_u32();
        e.payload.checksum_type = source_.read_u32();
        source_.read(e.payload.checksum.data(), e.payload.checksum.size());
        return e;
    }

    void check_entry(const kv_entry& e, std::uint32_t reserved) {
        if (e.name.empty() || e.dtype.empty()) fail("ZELKKV entry has empty name or dtype");
        if (reserved != 0) fail("ZELKKV entry has non-zero reserved field");
        const payload_problems problems = check_payload(e.payload);
        if (problems.has(payload_problem::unknown_flags)) fail("ZELKKV entry has unknown flags");
        if (problems.has(payload_problem::unknown_codec)) fail("ZELKKV entry has unknown codec");
        if (problems.has(payload_problem::compressed_without_codec)) fail("compressed ZELKKV entry has NONE codec");
        if (problems.has(payload_problem::codec_without_compression)) {
            fail("uncompressed ZELKKV entry has non-NONE codec");
        }
        if (problems.has(payload_problem::zero_shuffle_size) ||
            problems.has(payload_problem::shuffle_size_indivisible)) {
            fail("byte-shuffled ZELKKV entry has incompatible shuffle size");
        }
        if (problems.has(payload_problem::range_overflows)) fail("ZELKKV entry payload range overflows");
        validate_checksum_field(e.payload.checksum_type, e.payload.checksum, source_.path(), kv_entry_label);
        if (e.payload.stored_nbytes != 0)
            ranges_.emplace_back(e.payload.payload_offset, e.payload.payload_offset + e.payload.stored_nbytes);
        require_utf8(e.name);
        require_utf8(e.dtype);
    }

    void check_payload_ranges() {
        switch (zelkio::check_payload_ranges(ranges_, source_.limit() - result_.payload_offset)) {
            case range_problem::overlap:
                fail("ZELKKV entry payload ranges overlap");
            case range_problem::beyond_end:
                fail("ZELKKV entry payload range exceeds file size");
            case range_problem::none:
                break;
        }
    }

    bounded_reader& source_;
    kv_container result_;
    std::vector<byte_range> ranges_;
};

}  // namespace

kv_container parse_kv(bounded_reader& source) { return kv_parser(source).parse(); }

kv_container parse_kv_fd(int fd, const std::string& path, std::uint64_t file_size) {
    bounded_reader source(fd, file_size, path, std::string(source_label::zelkkv));
    return parse_kv(source);
}

}  // namespace zelkio
