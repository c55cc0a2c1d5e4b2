// Appending a footer overlay to an existing ZELK file: the block and trailer go after every
// byte already there, which stays untouched. The steps are separate so that a Python binding
// can hold the GIL while it parses and release it for the writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/output_file.hpp"
#include "container/metadata.hpp"
#include "payload/checksums.hpp"

namespace zelkio {

struct prepared_footer_overlay {
    std::uint64_t generation = 0;
    std::string block;
    sha256_digest checksum{};
};

// Throws "ZELK footer overlay generation must be non-zero" for generation 0.
void require_footer_overlay_generation(std::uint64_t generation);

// @return the encoded block and its SHA-256.
// @throws "ZELK footer overlay cannot override structural key: <key>" for an overlay that every
//         later parse would refuse, before any file is touched.
prepared_footer_overlay prepare_footer_overlay(const metadata_dict& overlay, std::uint64_t generation);

struct footer_overlay_target {
    unique_fd fd;
    std::uint64_t size = 0;  // the file's size when opened: where the block will start
};

// Opens an existing file for reading and writing (never creating or truncating it).
// @throws "<path>: failed to open ZELK file for footer overlay", "<path>: failed to seek ZELK file".
footer_overlay_target open_footer_overlay_target(const std::string& path);

// Writes the block and then the trailer (pointing at the block, base_size from the file's
// parse) at the end of the file. A failed write truncates the file back to its size before
// the append, so it parses as it did. Call without the GIL.
// @throws "<path>: failed to seek before footer write", and the write error naming the path.
void append_footer_overlay(footer_overlay_target& target, const prepared_footer_overlay& overlay,
                           std::uint64_t base_size, const std::string& path);

}  // namespace zelkio
