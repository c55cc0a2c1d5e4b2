// Writing ZELKKV caches with metadata of every value type.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "kvcache/kv_container.hpp"
#include "kvcache/kv_writer.hpp"
#include "module/native/native_bindings.hpp"
#include "module/native/native_metadata.hpp"
#include "payload/checksums.hpp"

namespace zelkio::native {
namespace {

// The metadata key of a ZELKKV file's directory digest: the SHA-256, as 64 lower-case hex digits,
// of its bytes from 0 to the data-section start (header, metadata, entry directory, padding) with
// this value's own digits read as '0'.
constexpr std::string_view kv_digest_key = "zelkio.kv_sha256";
// SHA-256 gives 32 bytes, each written as two hex digits, so both the digest string and the zero
// placeholder reserved for it are this long.
constexpr std::size_t digest_hex_digits = 64;

// Writes the digest of `header` and its padding to `alignment` over the zeros that end at `digest_end`.
void record_directory_digest(std::string& header, std::size_t digest_end, std::uint64_t alignment) {
    // Hashing a copy leaves `header` unpadded for write_kv_image, which takes the alignment
    // itself. The padding rounds up to the next multiple: a 1000-byte header at alignment 256 gets
    // (256 - 232) % 256 = 24 zeros, 1024 bytes in all, while a 1024-byte one gets (256 - 0) % 256
    // = 0, the outer modulo keeping an aligned header from gaining a whole extra block.
    std::string covered = header;
    covered.append((alignment - header.size() % alignment) % alignment, '\0');
    const auto digest = sha256_of({reinterpret_cast<const std::uint8_t*>(covered.data()), covered.size()});
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The placeholder's 64 digits end at `digest_end`; byte i fills digits 2i (high nibble)
        // and 2i + 1 (low nibble), so a byte 0xa7 becomes 'a' then '7'. The hash above was taken
        // while the slot still held its zeros.
        header[digest_end - digest_hex_digits + 2 * i] = hex[digest[i] >> 4];
        header[digest_end - digest_hex_digits + 2 * i + 1] = hex[digest[i] & 15];
    }
}

}  // namespace

void def_kv_writer(py::module_& m) {
    m.def(
        "write_kv",
        [](const std::string& path, const py::list& items, const py::dict& metadata, std::uint64_t alignment) {
            require_kv_alignment(alignment);
            metadata_dict converted = metadata_from_python(metadata);
            require_kv_alignment_recorded(converted, alignment);
            // The writer adds this key itself below, so a caller's own value under it is refused.
            if (converted.contains(kv_digest_key)) {
                throw usage_error(concat("metadata key ", kv_digest_key, " is reserved for the directory digest"));
            }
            // The digest's place: the last metadata value, zeros while the digest is computed.
            const std::size_t digest_node = converted.node_count();
            converted.append_string(std::string(digest_hex_digits, '0'));
            converted.commit(std::string(kv_digest_key), digest_node);
            std::string header = begin_kv_header_image(py::len(items), converted);
            // Saved now because append_kv_record below adds each entry to `header`, so its size
            // moves on; record_directory_digest takes the slot as the 64 bytes ending here.
            const std::size_t digest_end = header.size();
            std::string data;
            for (const py::handle item : items) {
                const auto fields = py::cast<py::tuple>(item);
                kv_entry entry;
                entry.name = py::cast<std::string>(fields[0]);
                entry.layer_id = py::cast<std::uint32_t>(fields[1]);
                entry.kv_role = py::cast<std::uint32_t>(fields[2]);
                entry.sequence_id = py::cast<std::uint64_t>(fields[3]);
                entry.token_start = py::cast<std::uint64_t>(fields[4]);
                entry.token_count = py::cast<std::uint64_t>(fields[5]);
                entry.dtype = py::cast<std::string>(fields[6]);
                entry.shape = py::cast<std::vector<std::uint64_t>>(fields[7]);
                const auto bytes = py::cast<py::bytes>(fields[8]);
                const std::string_view payload(bytes);
                // Offsets count from the data section's start, and each payload is appended right
                // after the previous one: the first lies at 0, one after a 100-byte payload at
                // 100.
                entry.payload.payload_offset = data.size();
                // Payloads are stored as given, so logical and stored sizes are equal.
                entry.payload.logical_nbytes = entry.payload.stored_nbytes = payload.size();
                entry.payload.checksum_type = py::cast<std::uint32_t>(fields[9]);
                entry.payload.checksum =
                    kv_checksum_field(entry.payload.checksum_type, std::nullopt,
                                      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, path);
                data.append(payload);
                append_kv_record(header, entry);
            }
            // Every Python object has been read by now; hashing and writing touch only C++
            // strings, so other Python threads can run meanwhile.
            py::gil_scoped_release release;
            record_directory_digest(header, digest_end, alignment);
            write_kv_image(path, header, alignment, data);
        },
        py::arg("path"), py::arg("entries"), py::arg("metadata"), py::arg("alignment"),
        "Writes a whole ZELKKV cache from (name, layer_id, kv_role, sequence_id, token_start, token_count, dtype, "
        "shape, data, checksum_type) tuples; metadata of every value type, and the directory digest under "
        "zelkio.kv_sha256.");
}

}  // namespace zelkio::native
