#include "container/container_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "container/footer_overlay_appender.hpp"
#include "container/layout.hpp"
#include "payload/checksums.hpp"
#include "payload/read_exact.hpp"
#include "payload/source_files.hpp"

namespace zelkio {

namespace {

// Payloads copied through memory move in pieces of at most this many bytes.
constexpr std::uint64_t copy_piece = 16 * 1024 * 1024;

void append_compact_string(std::string& image, const std::string& text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw usage_error("ZELK compact string too large");
    append_le<std::uint32_t>(image, static_cast<std::uint32_t>(text.size()));
    image.append(text);
}

// Whether `source` is a regular file that holds all of [offset, offset + length).
bool holds_range(const random_access_file& source, std::uint64_t offset, std::uint64_t length) {
    const std::optional<std::uint64_t> size = source.regular_size();
    std::uint64_t end = 0;
    return size && checked_add(offset, length, end) && end <= *size;
}

// Appends `length` bytes of `source` at `offset` to `output`: in the kernel where both files
// allow it, else through one buffer. A source that is short goes the buffered way from the
// start, so a failing copy leaves the same bytes behind on either path.
void copy_payload(const random_access_file& source, std::uint64_t offset, const std::string& source_path, int output,
                  std::uint64_t length, const std::string& output_path) {
    if (holds_range(source, offset, length)) {
        const std::uint64_t copied = source.copy_to(output, offset, length);
        offset += copied;
        length -= copied;
    }
    if (length == 0) return;
    payload_buffer buffer(std::min(length, copy_piece));
    while (length > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(length, buffer.size());
        read_payload_exact(source, offset, buffer.data(), n, source_path);
        write_all(output, buffer.data(), n, output_path);
        offset += n;
        length -= n;
    }
}

}  // namespace

void require_container_alignment(std::uint64_t alignment) {
    if (alignment == 0) throw usage_error("ZELK alignment must be non-zero");
}

void set_logical_nbytes(tensor_write_entry& entry, std::optional<std::uint64_t> given) {
    entry.payload.logical_nbytes =
        as_usage_errors([&] { return dtype_logical_nbytes(entry.logical_dtype, entry.shape); });
    if (given && *given != entry.payload.logical_nbytes) {
        throw usage_error(concat("ZELK tensor ", entry.name, " logical_nbytes does not match dtype and shape"));
    }
}

void set_checksum(tensor_write_entry& entry, const std::optional<std::string>& given, const std::string& path) {
    entry.payload.checksum = {};
    if (given) {
        if (given->size() != entry.payload.checksum.size())
            throw usage_error("ZELK tensor checksum must be exactly 32 bytes");
        std::copy(given->begin(), given->end(), entry.payload.checksum.begin());
    }
    as_usage_errors([&] {
        validate_checksum_field(entry.payload.checksum_type, entry.payload.checksum, path,
                                concat("tensor ", entry.name));
    });
}

std::string begin_header_image(std::uint64_t tensor_count, const metadata_dict& metadata) {
    return begin_container_header(zelk_magic, zelk_version, tensor_count, metadata);
}

void append_tensor_record(std::string& image, const tensor_write_entry& e) {
    std::uint32_t flags = 0;
    if (e.storage_format != storage_raw_dense) flags |= HAS_STORAGE_FORMAT;
    if (e.payload.stored_nbytes != e.payload.logical_nbytes) flags |= HAS_STORED_NBYTES;
    if (e.payload.flags != 0) flags |= HAS_TENSOR_FLAGS;
    if (e.payload.codec != 0) flags |= HAS_COMPRESSION_CODEC;
    if (e.payload.shuffle_elem_size != 0) flags |= HAS_SHUFFLE_ELEM_SIZE;
    if (e.payload.checksum_type != 0) flags |= HAS_CHECKSUM;

    append_compact_string(image, e.name);
    append_le<std::uint32_t>(image, flags);
    append_le<std::uint32_t>(image, static_cast<std::uint32_t>(e.shape.size()));
    for (auto dim = e.shape.rbegin(); dim != e.shape.rend(); ++dim) append_le<std::uint64_t>(image, *dim);
    append_compact_string(image, e.logical_dtype);
    append_le<std::uint64_t>(image, e.payload.payload_offset);
    if (flags & HAS_STORAGE_FORMAT) append_compact_string(image, e.storage_format);
    if (flags & HAS_STORED_NBYTES) append_le<std::uint64_t>(image, e.payload.stored_nbytes);
    if (flags & HAS_TENSOR_FLAGS) append_le<std::uint32_t>(image, e.payload.flags);
    if (flags & HAS_COMPRESSION_CODEC) append_le<std::uint32_t>(image, e.payload.codec);
    if (flags & HAS_SHUFFLE_ELEM_SIZE) append_le<std::uint32_t>(image, e.payload.shuffle_elem_size);
    if (flags & HAS_CHECKSUM) {
        append_le<std::uint32_t>(image, e.payload.checksum_type);
        image.append(reinterpret_cast<const char*>(e.payload.checksum.data()), e.payload.checksum.size());
    }
}

written_container write_container(int output, const std::string& path, std::string header_image,
                                  std::uint64_t alignment, const std::vector<tensor_write_entry>& entries) {
    written_container written{.header_image = std::move(header_image)};
    written.data_start = align_up(written.header_image.size(), alignment, "ZELK");
    written.size = written.data_start;
    write_all(output, written.header_image.data(), written.header_image.size(), path);
    if (!write_zeros(output, written.data_start - written.header_image.size())) throw_write_failure(path);
    tensor_source_files sources;
    for (const tensor_write_entry& entry : entries) {
        copy_payload(sources.file(entry.src_filename), entry.src_offset, entry.src_filename, output,
                     entry.payload.stored_nbytes, path);
        written.size += entry.payload.stored_nbytes;
    }
    return written;
}

void append_header_digest(int output, const std::string& path, const written_container& written,
                          metadata_dict amendment) {
    std::string header = written.header_image;
    header.resize(written.data_start, '\0');
    const std::size_t first = amendment.node_count();
    amendment.append_string(
        sha256_hex(sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()))));
    amendment.commit(std::string(header_digest_key), first);
    append_footer_overlay(output, written.size, prepare_footer_overlay(amendment, 1), written.size, path);
}

void write_container_file(const std::string& path, const std::string& header_image, std::uint64_t alignment,
                          const std::vector<tensor_write_entry>& entries) {
    replacement_file output(path);
    if (!output.valid()) throw io_error(concat(path, ": failed to open ZELK file for writing"), errno);
    (void)write_container(output.fd(), path, header_image, alignment, entries);
    output.commit();
}

}  // namespace zelkio
