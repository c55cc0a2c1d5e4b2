#include "format/shared_layout.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"

namespace zelkio {

std::string begin_container_header(std::uint32_t magic, std::uint32_t version, std::uint64_t record_count,
                                   const metadata_dict& metadata) {
    std::string header;
    append_le<std::uint32_t>(header, magic);
    append_le<std::uint32_t>(header, version);
    append_le<std::uint64_t>(header, record_count);
    append_le<std::uint64_t>(header, metadata.size());
    encode_metadata(metadata, header);
    return header;
}

std::optional<std::uint64_t> recorded_alignment(const metadata_dict& metadata) {
    const metadata_entry* entry = metadata.find(alignment_key);
    if (entry == nullptr) return default_alignment;
    return metadata.as_u64(*entry);
}

std::uint64_t required_alignment(const metadata_dict& metadata, std::string_view path) {
    const std::optional<std::uint64_t> alignment = recorded_alignment(metadata);
    if (!alignment) {
        throw metadata_conversion_error(metadata, *metadata.find(alignment_key),
                                        metadata_conversion_error::target::unsigned_integer, path);
    }
    if (*alignment == 0) throw format_error(concat(path, ": general.alignment must be non-zero"));
    return *alignment;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment, std::string_view format_word) {
    const std::uint64_t remainder = value % alignment;
    if (remainder == 0) return value;
    const std::uint64_t step = alignment - remainder;
    if (value > std::numeric_limits<std::uint64_t>::max() - step) {
        throw format_error(std::string(format_word) + " alignment overflow");
    }
    return value + step;
}

}  // namespace zelkio
