// Appending a footer overlay to an existing ZELK file: the block and trailer go after every
// byte already there, which stays untouched. The steps are separate so that a Python binding
// can hold the GIL while it parses and release it for the writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/output_file.hpp"
#include "format/metadata.hpp"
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
    unique_fd fd;            // holds the file's exclusive lock until it closes
    std::uint64_t size = 0;  // the file's size once locked: where the block will start
};

// Opens an existing file for reading and writing (never creating or truncating it) and waits
// for its exclusive lock, so that parse, carry-over and append see one end of file. May block:
// call without the GIL.
// @throws "<path>: failed to open ZELK file for footer overlay",
//         "<path>: failed to lock ZELK file for footer overlay: <reason>", "<path>: failed to seek ZELK file".
footer_overlay_target open_footer_overlay_target(const std::string& path);

// Writes the block and then the trailer (pointing at the block at `end`, base_size from the
// file's parse) at `end`, the locked end of the file open at `fd`, and syncs them to the device.
// A failed write truncates the file back to `end`, so it parses as it did. Call without the GIL.
// @throws "<path>: failed to seek before footer write", the write or sync error naming the path.
void append_footer_overlay(int fd, std::uint64_t end, const prepared_footer_overlay& overlay, std::uint64_t base_size,
                           const std::string& path);

}  // namespace zelkio
