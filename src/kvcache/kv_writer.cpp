#include "kvcache/kv_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "payload/checksums.hpp"

namespace zelkio {
namespace {

void append_long_string(std::string& image, std::string_view text) {
    append_le<std::uint64_t>(image, text.size());
    image.append(text);
}

}  // namespace

void require_kv_alignment(std::uint64_t alignment) {
    if (alignment == 0) throw usage_error("ZELKKV alignment must be non-zero");
}

void require_kv_alignment_recorded(const metadata_dict& metadata, std::uint64_t alignment) {
    // A value readers cannot use as an alignment makes them refuse the file; nothing to match.
    const std::optional<std::uint64_t> recorded = recorded_alignment(metadata);
    if (recorded && *recorded != alignment) {
        throw usage_error(concat("ZELKKV alignment ", std::to_string(alignment), " differs from general.alignment ",
                                 std::to_string(*recorded)));
    }
}

void require_kv_stored_nbytes(std::uint64_t stored_nbytes, std::uint64_t data_length) {
    if (stored_nbytes != data_length) throw usage_error("ZELKKV stored_nbytes must match data length");
}

checksum_field kv_checksum_field(std::uint32_t checksum_type, std::optional<std::string_view> given,
                                 std::span<const std::uint8_t> data, std::string_view path) {
    checksum_field field{};
    if (given) {
        if (given->size() != field.size()) throw usage_error("ZELKKV checksum must be exactly 32 bytes");
        std::copy(given->begin(), given->end(), field.begin());
        as_usage_errors([&] { validate_checksum_field(checksum_type, field, path, kv_entry_label); });
        return field;
    }
    switch (checksum_type) {
        case checksum_types::NO_CHECKSUM:
            return field;
        case checksum_types::CRC32:
            return crc32_field(crc32_of(data));
        case checksum_types::SHA256:
            return sha256_of(data);
        default:
            throw usage_error("unsupported ZELKKV checksum type");
    }
}

std::string begin_kv_header_image(std::uint64_t entry_count, const metadata_dict& metadata) {
    return begin_container_header(zelkkv_magic, zelkkv_version, entry_count, metadata);
}

void append_kv_record(std::string& image, const kv_entry& e) {
    append_long_string(image, e.name);
    append_le<std::uint32_t>(image, e.layer_id);
    append_le<std::uint32_t>(image, e.kv_role);
    append_le<std::uint64_t>(image, e.sequence_id);
    append_le<std::uint64_t>(image, e.token_start);
    append_le<std::uint64_t>(image, e.token_count);
    append_le<std::uint32_t>(image, static_cast<std::uint32_t>(e.shape.size()));
    for (std::uint64_t dim : e.shape) append_le<std::uint64_t>(image, dim);
    append_long_string(image, e.dtype);
    append_le<std::uint64_t>(image, e.payload.payload_offset);
    append_le<std::uint64_t>(image, e.payload.logical_nbytes);
    append_le<std::uint64_t>(image, e.payload.stored_nbytes);
    append_le<std::uint32_t>(image, e.payload.flags);
    append_le<std::uint32_t>(image, e.payload.codec);
    append_le<std::uint32_t>(image, e.payload.shuffle_elem_size);
    append_le<std::uint32_t>(image, 0);  // reserved
    append_le<std::uint32_t>(image, e.payload.checksum_type);
    image.append(reinterpret_cast<const char*>(e.payload.checksum.data()), e.payload.checksum.size());
}

void write_kv_image(const std::string& path, const std::string& header_image, std::uint64_t alignment,
                    const std::string& data_image) {
    // Written beside the file and renamed over it: a failed write (a full disk) leaves the cache
    // that stood there whole.
    replacement_file output(path);
    if (!output.valid()) throw io_error(concat(path, ": failed to open ZELKKV file for writing"), errno);
    const std::uint64_t padding = (alignment - header_image.size() % alignment) % alignment;
    if (!write_fully(output.fd(), header_image.data(), header_image.size()) || !write_zeros(output.fd(), padding) ||
        !write_fully(output.fd(), data_image.data(), data_image.size())) {
        const int error_number = errno;
        const char* reason = error_number == 0 ? "nothing written" : std::strerror(error_number);
        throw io_error(concat(path, ": failed to write ZELKKV file: ", reason), error_number);
    }
    output.commit();
}

}  // namespace zelkio
