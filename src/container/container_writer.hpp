// Writes whole ZELK containers: header, metadata and tensor directory laid out in memory first,
// then the payloads copied byte for byte from their source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/layout.hpp"
#include "format/metadata.hpp"
#include "payload/dtypes.hpp"

namespace zelkio {

// One tensor as the caller describes it, and where its stored bytes come from. The writer
// stores what it is told; only the reader applies the format's consistency rules.
struct tensor_write_entry : tensor_description {
    std::string src_filename;
    std::uint64_t src_offset = 0;
};

// Throws "ZELK alignment must be non-zero" for alignment 0.
void require_container_alignment(std::uint64_t alignment);

// Computes entry.logical_nbytes from dtype and shape (dtype_logical_nbytes' errors) and, when the
// caller gave a size, requires it to match: "ZELK tensor <name> logical_nbytes does not match
// dtype and shape".
void set_logical_nbytes(tensor_write_entry& entry, std::optional<std::uint64_t> given);

// Copies a caller's checksum into the entry ("ZELK tensor checksum must be exactly 32 bytes"
// unless it has 32 bytes), then checks the field against the checksum type
// (validate_checksum_field with the label "tensor <name>").
void set_checksum(tensor_write_entry& entry, const std::optional<std::string>& given, const std::string& path);

// The header image: header, metadata pairs, then one record per append_tensor_record call.
std::string begin_header_image(std::uint64_t tensor_count, const metadata_dict& metadata);
// Appends the entry's tensor record; "ZELK compact string too large" for a name, dtype or
// storage format longer than 2^32 - 1 bytes.
void append_tensor_record(std::string& image, const tensor_write_entry& entry);

// What a writer put into a new file before its payloads, and where its base container ends.
struct written_container {
    std::string header_image;      // header, metadata and directories
    std::uint64_t data_start = 0;  // the image is followed by zeros up to here
    std::uint64_t size = 0;        // the end of the last payload: where the file's amendments start
};

// Writes the image, zero padding to `alignment`, then each entry's stored_nbytes from its source
// file, back to back in order, into `output` (open for writing, empty; messages name `path`).
// Each source file is opened once and closed before the call returns. Call without the GIL: it
// touches no Python object.
// @throws "<src>: failed to open tensor source file", "<src>: failed to read ZELK tensor payload",
//         and the write error naming path.
written_container write_container(int output, const std::string& path, std::string header_image,
                                  std::uint64_t alignment, const std::vector<tensor_write_entry>& entries);

// Ends the new file `written` into `output` with its amendment of generation 1: the pairs of
// `amendment`, then header_digest_key set to the SHA-256 of the header image and its padding,
// hashed in memory. The file is synced. Call without the GIL.
// @throws the footer overlay's errors for a structural key in `amendment`, the write error naming path.
void append_header_digest(int output, const std::string& path, const written_container& written,
                          metadata_dict amendment);

// write_container into a replacement_file of `path`, which takes its place once whole: a failure
// leaves what stood at `path` as it was.
// @throws "<path>: failed to open ZELK file for writing", replacement_file's errors, and
//         write_container's.
void write_container_file(const std::string& path, const std::string& header_image, std::uint64_t alignment,
                          const std::vector<tensor_write_entry>& entries);

}  // namespace zelkio
